#include "daemon/daemon.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "daemon/host_key.hpp"
#include "daemon/refusal.hpp"
#include "daemon/socket_io.hpp"
#include "daemon/ssh_link.hpp"
#include "daemon/telnet_link.hpp"
#include "daemon/visit.hpp"

namespace zepmorl::daemon {

namespace {


// The kernel keeps at most this much of the show for a client that reads slowly.
constexpr int send_buffer_bytes = 32 * 1024;
constexpr std::size_t max_lingering = 1024;
constexpr auto linger_time = std::chrono::seconds(2);

// Every visitor's key exchange costs a shared worker's time, so the visitor
// does not get to pick a costly one: curve25519 takes a millisecond or two,
// where the large Diffie-Hellman groups take 20 to 125. AEAD ciphers only (their
// MACs are their own; the HMAC lists are what libssh asks for all the same).
void offer_only_cheap_algorithms(ssh_bind bind) {
  const std::pair<ssh_bind_options_e, const char*> offers[] = {
      {SSH_BIND_OPTIONS_KEY_EXCHANGE, "curve25519-sha256,curve25519-sha256@libssh.org"},
      {SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, "ssh-ed25519"},
      {SSH_BIND_OPTIONS_CIPHERS_S_C, "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com"},
      {SSH_BIND_OPTIONS_CIPHERS_C_S, "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com"},
      {SSH_BIND_OPTIONS_HMAC_S_C, "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com"},
      {SSH_BIND_OPTIONS_HMAC_C_S, "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com"},
  };
  for (const auto& [option, list] : offers)
    if (ssh_bind_options_set(bind, option, list) != SSH_OK)
      throw std::runtime_error(std::string("libssh refuses the algorithms ") + list);
}

sigset_t stopping_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

}  // namespace

struct Daemon::Visit {
  int fd = -1;
  Protocol protocol = Protocol::telnet;
  ssh_session session = nullptr;
  std::unique_ptr<Admission::Ticket> ticket;
  SteadyTime arrived{};
};

Daemon::Daemon(std::vector<Listener> listeners, Limits limits, const std::string& host_key)
    : listeners_(std::move(listeners)),
      limits_(limits),
      admission_(limits.max_visitors, limits.max_per_source) {
  // One heap for all: a heap per thread would keep a part of each visitor's memory apart.
  mallopt(M_ARENA_MAX, 2);
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that every worker thread inherits
  // the mask and the signals come only through the signalfd.
  const sigset_t signals = stopping_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal_fd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) throw std::runtime_error(std::strerror(errno));
  for (const Listener& listener : listeners_) {
    if (listener.protocol != Protocol::ssh || bind_) continue;
    ssh_key key = load_or_make_host_key(host_key);
    bind_ = ssh_bind_new();
    const bool no = false;
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
    if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK)
      throw std::runtime_error("cannot use the host key " + host_key);
    offer_only_cheap_algorithms(bind_);
  }
  // A worker per CPU, up to a few dozen: the shows' waits cost no thread, and their work spreads over the CPUs.
  const unsigned workers = limits_.workers > 0 ? static_cast<unsigned>(limits_.workers)
                                               : std::clamp(std::thread::hardware_concurrency(), 1u, 32u);
  for (unsigned i = 0; i < workers; ++i)
    workers_.push_back(std::make_unique<FiberWorker>(limits_.stack_bytes));
}

Daemon::~Daemon() {
  workers_.clear();
  for (const Listener& listener : listeners_) close(listener.fd);
  close_lingering(true);
  if (bind_) ssh_bind_free(bind_);
  close(signal_fd_);
}

int Daemon::run() {
  std::vector<pollfd> fds;
  fds.push_back({signal_fd_, POLLIN, 0});
  for (const Listener& listener : listeners_) fds.push_back({listener.fd, POLLIN, 0});
  for (;;) {
    // Out of descriptors or memory, a waiting connection would wake the loop at
    // once again: the listeners rest a moment, and the kernel's queue holds it.
    const bool resting = std::chrono::steady_clock::now() < resting_until_;
    for (std::size_t i = 1; i < fds.size(); ++i) fds[i].events = resting ? 0 : POLLIN;
    const int timeout = resting ? 100 : lingering_.empty() ? -1 : 250;
    const int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    close_lingering(false);
    if (n <= 0) continue;
    if (fds[0].revents) break;
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents) accept_from(listeners_[i - 1]);
  }
  // No one more: the listening sockets are closed (or back with systemd) at once.
  for (Listener& listener : listeners_) {
    close(listener.fd);
    listener.fd = -1;
  }
  listeners_.clear();
  for (auto& worker : workers_) worker->stop();
  std::unique_lock lock(mutex_);
  const bool all = all_ended_.wait_for(lock, limits_.stop, [this] { return playing_ == 0; });
  if (!all) {
    // A visitor stuck past the bound does not hold the daemon; that shows were cut is a failure to report.
    std::fprintf(stderr, "zepmorl-daemon: %d shows still playing at the stop bound, cut\n", playing_);
    std::fflush(stderr);
    _exit(1);
  }
  return 0;
}

void Daemon::accept_from(const Listener& listener) {
  // A burst is taken whole, but a flood does not keep the others waiting for ever.
  for (int burst = 0; burst < 256; ++burst) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        resting_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      return;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto source = source_of(peer);
    auto ticket = source ? admission_.admit(*source) : nullptr;
    if (!ticket) {
      turn_away(fd, listener.protocol);
      continue;
    }
    bound_send_buffer(fd, send_buffer_bytes);
    auto visit = std::make_unique<Visit>();
    visit->fd = fd;
    visit->protocol = listener.protocol;
    visit->ticket = std::move(ticket);
    visit->arrived = std::chrono::steady_clock::now();
    if (listener.protocol == Protocol::ssh) {
      visit->session = ssh_new();
      if (!visit->session || ssh_bind_accept_fd(bind_, visit->session, fd) != SSH_OK) {
        if (visit->session) ssh_free(visit->session);
        close(fd);
        continue;
      }
      // The session owns the socket now, and closes it when freed: closed here
      // too, it would be another visitor's socket by then, taking the same number.
      visit->fd = -1;
    }
    start(std::move(visit));
  }
}

void Daemon::turn_away(int fd, Protocol protocol) {
  const std::string said = protocol == Protocol::ssh ? ssh_refusal(full_message) : telnet_refusal(full_message);
  [[maybe_unused]] const ssize_t n = send(fd, said.data(), said.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Closed at once, a socket with unread bytes from the client resets the
  // connection, and the line may never be shown.
  shutdown(fd, SHUT_WR);
  if (lingering_.size() >= max_lingering) {
    close(lingering_.front().fd);
    lingering_.pop_front();
  }
  lingering_.push_back({fd, std::chrono::steady_clock::now() + linger_time});
}

void Daemon::close_lingering(bool all) {
  const auto now = std::chrono::steady_clock::now();
  while (!lingering_.empty() && (all || lingering_.front().close_at <= now)) {
    close(lingering_.front().fd);
    lingering_.pop_front();
  }
}

void Daemon::start(std::unique_ptr<Visit> visit) {
  {
    const std::lock_guard lock(mutex_);
    ++playing_;
  }
  // To the worker with the fewest shows playing.
  FiberWorker* least = workers_.front().get();
  for (const auto& worker : workers_)
    if (worker->fibers() < least->fibers()) least = worker.get();
  std::shared_ptr<Visit> shared(std::move(visit));
  const bool spawned = least->spawn([this, shared](Waiter& waiter) {
    try {
      play(*shared, waiter);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zepmorl-daemon: a visit ended: %s\n", e.what());
    } catch (...) {
      // Whatever it was, the visit's end below must run: its place, its socket, the stop's count.
      std::fprintf(stderr, "zepmorl-daemon: a visit ended by an unknown error\n");
    }
    if (shared->fd >= 0) close(std::exchange(shared->fd, -1));
    if (shared->session) ssh_free(std::exchange(shared->session, nullptr));
    shared->ticket.reset();
    ended();
  });
  if (!spawned) {
    // No fiber to be had (stopping): the visitor is told as if the show were full.
    if (shared->session) {
      const std::string said = ssh_refusal(full_message);
      [[maybe_unused]] const ssize_t n =
          send(ssh_get_fd(shared->session), said.data(), said.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ssh_free(std::exchange(shared->session, nullptr));
    } else {
      turn_away(std::exchange(shared->fd, -1), shared->protocol);
    }
    ended();
  }
}

void Daemon::ended() {
  const std::lock_guard lock(mutex_);
  if (--playing_ > 0) return;
  all_ended_.notify_all();
  // What a crowd or a flood left in the heap goes back to the system once no one plays.
  malloc_trim(0);
}

void Daemon::play(Visit& visit, Waiter& waiter) {
  const VisitorDevice::Bounds bounds{visit.arrived + limits_.show, limits_.idle};
  const auto negotiate = [](auto& link, auto... arguments) {
    try {
      link.negotiate(arguments...);
      return true;
    } catch (const ShowCut& cut) {
      link.say_last(cut.what());
      return false;
    }
  };
  try {
    if (visit.protocol == Protocol::telnet) {
      TelnetLink link(visit.fd, waiter, limits_);
      visit.fd = -1;
      if (!negotiate(link, visit.arrived + limits_.grace)) return;
      play_visit(link, kinds_.of(link.terminal_type(), std::nullopt, &waiter), bounds, &waiter);
    } else {
      SshLink link(visit.session, waiter, limits_);
      visit.session = nullptr;  // the link frees it, and its socket with it
      if (!negotiate(link, visit.arrived)) return;
      const int status = play_visit(link, kinds_.of(link.terminal_type(), link.colorterm(), &waiter), bounds, &waiter);
      if (status >= 0) link.finish(status);
    }
  } catch (const VisitorGone&) {
  }
}

}  // namespace zepmorl::daemon
