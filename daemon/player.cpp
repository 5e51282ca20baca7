#include "daemon/player.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "daemon/control_socket.hpp"
#include "daemon/counting_link.hpp"
#include "daemon/host_key.hpp"
#include "daemon/proxy_header_read.hpp"
#include "daemon/refusal.hpp"
#include "daemon/ssh_link.hpp"
#include "daemon/telnet_link.hpp"
#include "daemon/visit.hpp"

namespace zepmorl::daemon {

namespace {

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

}  // namespace

// Only what the worker reads of the handed visit: the front keeps the rest,
// the address among it, for the visit's line.
struct Player::Visit {
  int fd = -1;
  ssh_session session = nullptr;
  Protocol protocol = Protocol::telnet;
  bool proxied = false;
  SteadyTime arrived{};
  VisitEnd end;
};

Player::Player(int control, Limits limits, const std::string& host_key) : control_(control), limits_(limits) {
  fcntl(control_, F_SETFD, FD_CLOEXEC);
  mallopt(M_ARENA_MAX, 2);
  signal(SIGPIPE, SIG_IGN);
  // The front says when to stop; a terminal's Ctrl+C or a hangup reaches it, not each worker.
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal_fd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) throw std::runtime_error(std::strerror(errno));
  if (!host_key.empty()) {
    ssh_key key = load_or_make_host_key(host_key);
    bind_ = ssh_bind_new();
    const bool no = false;
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
    const int imported = ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key);
    if (imported != SSH_OK) throw std::runtime_error("cannot use the host key " + host_key);
    offer_only_cheap_algorithms(bind_);
  }
  const unsigned workers = limits_.workers > 0 ? static_cast<unsigned>(limits_.workers)
                                               : std::clamp(std::thread::hardware_concurrency(), 1u, 32u);
  for (unsigned i = 0; i < workers; ++i) workers_.push_back(std::make_unique<FiberWorker>(limits_.stack_bytes));
}

Player::~Player() {
  workers_.clear();
  if (bind_) ssh_bind_free(bind_);
  close(signal_fd_);
  close(control_);
}

int Player::run() {
  start_lag_probes();
  if (!send_message(control_, order(MessageKind::ready), -1, true)) return 1;
  pollfd fds[] = {{control_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
  bool draining = false;
  while (!stopping_ && !(draining && playing_ == 0)) {
    // Drained, it looks now and then whether its last show has ended.
    if (poll(fds, 2, draining ? 50 : -1) < 0 && errno != EINTR)
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    if (fds[1].revents) stopping_ = true;
    while (fds[0].revents && !stopping_) {
      const Received got = receive_message(control_);
      if (got.status == Received::Status::nothing) break;
      if (got.status == Received::Status::closed) {
        stopping_ = true;  // the front is gone: no one could free the visitors' places
      } else if (got.status == Received::Status::malformed) {
        if (got.fd >= 0) close(got.fd);
        std::fputs("<3>zepmorl-daemon: a worker was sent a message it cannot read\n", stderr);
      } else if (got.message.kind == MessageKind::visit && got.fd >= 0) {
        take(got.message.visit, got.fd);
      } else if (got.message.kind == MessageKind::drain) {
        draining = true;
      } else if (got.message.kind == MessageKind::stop) {
        stopping_ = true;
      } else if (got.fd >= 0) {
        close(got.fd);
      }
    }
  }
  if (!stopping_) return 0;
  for (auto& worker : workers_) worker->stop();
  const auto give_up = std::chrono::steady_clock::now() + limits_.stop;
  while (playing_ > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A visitor stuck past the bound does not hold the process; the front counts the shows cut.
  if (playing_ > 0) _exit(1);
  return 0;
}

void Player::take(const HandedVisit& handed, int fd) {
  // Owned by whichever of the body and the refusal runs: captures of two
  // pointers fit in the functions themselves, with nothing more on the heap.
  auto* visit = new Visit;
  visit->fd = fd;
  visit->protocol = handed.protocol;
  visit->proxied = handed.proxied;
  visit->arrived = SteadyTime(std::chrono::nanoseconds(handed.arrived_ns));
  visit->end.id = handed.id;
  ++playing_;
  // To the thread with the fewest shows playing.
  FiberWorker* least = workers_.front().get();
  for (const auto& worker : workers_)
    if (worker->fibers() < least->fibers()) least = worker.get();
  // No fiber to be had (stopping, or no stack: the memory or the map count
  // spent): the visitor is told as if the show were full, their place given back.
  const auto refuse = [this](Visit* refused, const char* why) {
    const std::unique_ptr<Visit> visit(refused);
    const std::string said = visit->protocol == Protocol::ssh ? ssh_refusal(full_message) : telnet_refusal(full_message);
    [[maybe_unused]] const ssize_t n = send(visit->fd, said.data(), said.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(std::exchange(visit->fd, -1));
    visit->end.ending = Ending::stopped;
    visit->end.detail = why;
    give_back(*visit);
  };
  const bool spawned = least->spawn([this, visit](Waiter& waiter) {
    const std::unique_ptr<Visit> owned(visit);
    VisitEnd& end = visit->end;
    try {
      if (visit->protocol == Protocol::ssh && !open_ssh(*visit)) {
        end.ending = Ending::fault;
        end.detail = "no SSH session could be made";
      } else {
        play(*visit, waiter);
      }
    } catch (const std::exception& e) {
      end.ending = Ending::fault;
      end.detail = e.what();
    } catch (...) {
      // Whatever it was, the visit's end below must run: its socket, its place at the front.
      end.ending = Ending::fault;
      end.detail = "an unknown error";
    }
    if (visit->fd >= 0) close(std::exchange(visit->fd, -1));
    if (visit->session) ssh_free(std::exchange(visit->session, nullptr));
    give_back(*visit);
  }, [refuse, visit] { refuse(visit, "no stack for its fiber"); });
  if (!spawned) refuse(visit, "no fiber to be had");
}

void Player::give_back(const Visit& visit) {
  Message message;
  message.kind = MessageKind::ended;
  message.end = visit.end;
  send_message(control_, message, -1, true);
  // What a crowd or a flood left in the heap goes back to the system once no one plays.
  if (--playing_ == 0) malloc_trim(0);
}

bool Player::open_ssh(Visit& visit) {
  visit.session = ssh_new();
  const std::lock_guard lock(bind_mutex_);
  if (!visit.session || !bind_ || ssh_bind_accept_fd(bind_, visit.session, visit.fd) != SSH_OK) {
    if (visit.session) ssh_free(std::exchange(visit.session, nullptr));
    close(std::exchange(visit.fd, -1));
    return false;
  }
  // The session owns the socket now, and closes it when freed: closed here
  // too, it would be another visitor's socket by then, taking the same number.
  visit.fd = -1;
  return true;
}

void Player::start_lag_probes() {
  // Each thread wakes a fiber of its own once a second: how late it comes is
  // how long the shows on that thread keep each other waiting.
  for (const auto& worker : workers_)
    worker->spawn([this](Waiter& waiter) {
      for (;;) {
        const SteadyTime due = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        if (waiter.wait(-1, 0, due) == Ready::stop) return;
        Message lag;
        lag.kind = MessageKind::lag;
        lag.lag_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - due).count();
        send_message(control_, lag);
      }
    });
}

void Player::play(Visit& visit, Waiter& waiter) {
  const VisitorDevice::Bounds bounds{visit.arrived + limits_.show, limits_.idle};
  const SteadyTime grace = visit.arrived + limits_.grace;
  VisitEnd& end = visit.end;
  // Only a balancer trusted with it may say whom it carries.
  const int fd = visit.session ? ssh_get_fd(visit.session) : visit.fd;
  if (!visit.proxied && starts_with_proxy_header(fd)) {
    end.ending = Ending::refused_proxy;
    end.detail = "a PROXY header from an address not trusted with one";
    return;
  }
  LinkTally tally;
  bool negotiated = false;
  // The visitor went: at the stop, before their protocol's start, while the show sent, or of their own.
  const auto gone = [&] {
    return stopping_                                                  ? Ending::stopped
           : !negotiated && std::chrono::steady_clock::now() >= grace ? Ending::no_start
           : tally.gone_sending                                      ? Ending::stalled
                                                                     : Ending::left;
  };
  const auto started = [&](const std::optional<std::string>& type, TerminalKind kind, TerminalSize size) {
    negotiated = true;
    end.terminal_type = type;
    end.form = form_name(kind);
    end.columns = size.columns;
    end.rows = size.rows;
  };
  // A flood during the negotiation is told why, as one during the show is.
  const auto negotiate = [&end](auto& link, auto... arguments) {
    try {
      link.negotiate(arguments...);
      return true;
    } catch (const ShowCut& cut) {
      link.say_last(cut.what());
      end.ending = cut.cut == Cut::flood ? Ending::flooded : Ending::stopped;
      return false;
    }
  };
  try {
    if (visit.protocol == Protocol::telnet) {
      TelnetLink link(visit.fd, waiter, limits_);
      visit.fd = -1;
      if (!negotiate(link, grace)) return;
      const TerminalKind kind = kinds_.of(link.terminal_type(), std::nullopt, &waiter);
      started(link.terminal_type(), kind, link.size());
      CountingLink counted(link, tally);
      if (play_visit(counted, kind, bounds, &waiter, &end.ending, &frames_) < 0) end.ending = gone();
    } else {
      SshLink link(visit.session, waiter, limits_);
      visit.session = nullptr;  // the link frees it, and its socket with it
      if (!negotiate(link, visit.arrived)) return;
      const TerminalKind kind = kinds_.of(link.terminal_type(), link.colorterm(), &waiter);
      started(link.terminal_type(), kind, link.size());
      CountingLink counted(link, tally);
      const int status = play_visit(counted, kind, bounds, &waiter, &end.ending, &frames_);
      if (status >= 0) link.finish(status);
      else end.ending = gone();
    }
  } catch (const VisitorGone& why) {
    end.ending = gone();
    if (end.ending == Ending::no_start) end.detail = why.what();
  }
  end.bytes_sent = tally.sent;
  if (tally.first_byte != SteadyTime{})
    end.first_byte_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tally.first_byte - visit.arrived).count();
}

}  // namespace zepmorl::daemon
