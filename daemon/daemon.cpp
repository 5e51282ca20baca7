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

#include "daemon/counting_link.hpp"
#include "daemon/host_key.hpp"
#include "daemon/metrics_http.hpp"
#include "daemon/proxy_header_read.hpp"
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
constexpr int max_scrapers = 4;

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
  bool proxied = false;  // its PROXY header still to be read, its place still to be taken
  bool admitted = false;
  VisitRecord record;
};

Daemon::Daemon(std::vector<Listener> listeners, Limits limits, const std::string& host_key, Operations operations)
    : listeners_(std::move(listeners)),
      limits_(limits),
      operations_(std::move(operations)),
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
  if (operations_.metrics_fd >= 0) close(operations_.metrics_fd);
  if (bind_) ssh_bind_free(bind_);
  close(signal_fd_);
}

int Daemon::run() {
  std::vector<pollfd> fds;
  fds.push_back({signal_fd_, POLLIN, 0});
  for (const Listener& listener : listeners_) fds.push_back({listener.fd, POLLIN, 0});
  const std::size_t listened = fds.size();
  if (operations_.metrics_fd >= 0) fds.push_back({operations_.metrics_fd, POLLIN, 0});
  start_lag_probes();
  for (;;) {
    // Out of descriptors or memory, a waiting connection would wake the loop at
    // once again: the listeners rest a moment, and the kernel's queue holds it.
    const bool resting = std::chrono::steady_clock::now() < resting_until_;
    for (std::size_t i = 1; i < fds.size(); ++i) fds[i].events = resting ? 0 : POLLIN;
    // Once a second at least: the refusals left out of the log are counted there.
    const int timeout = resting ? 100 : lingering_.empty() ? 1000 : 250;
    const int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    close_lingering(false);
    log_.tick();
    if (n <= 0) continue;
    if (fds[0].revents) break;
    for (std::size_t i = 1; i < listened; ++i)
      if (fds[i].revents) accept_from(listeners_[i - 1]);
    if (listened < fds.size() && fds[listened].revents) accept_scraper();
  }
  stopping_ = true;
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
    auto visit = std::make_unique<Visit>();
    visit->fd = fd;
    visit->protocol = listener.protocol;
    visit->arrived = std::chrono::steady_clock::now();
    visit->record.arrived = std::chrono::system_clock::now();
    visit->record.visitor = peer;
    visit->record.protocol = listener.protocol;
    visit->proxied = std::any_of(operations_.proxy_from.begin(), operations_.proxy_from.end(),
                                 [&peer](const AddressRange& range) { return range.contains(peer); });
    if (visit->proxied) {
      // Its place is taken by the visitor's own address, once the header has said it;
      // those still to say it are bounded as the visitors are.
      if (awaiting_header_.fetch_add(1) >= limits_.max_visitors) {
        awaiting_header_.fetch_sub(1);
        visit->record.ending = Ending::refused_full;
        visit->record.detail = "too many connections awaiting their PROXY header";
        turned_away(visit->record);
        turn_away(fd, listener.protocol);
        continue;
      }
      bound_send_buffer(fd, send_buffer_bytes);
      start(std::move(visit));
      continue;
    }
    const auto source = source_of(peer);
    Admission::Refused why = Admission::Refused::full;
    visit->ticket = source ? admission_.admit(*source, &why) : nullptr;
    if (!visit->ticket) {
      visit->record.ending = why == Admission::Refused::source ? Ending::refused_source : Ending::refused_full;
      turned_away(visit->record);
      turn_away(fd, listener.protocol);
      continue;
    }
    visit->admitted = true;
    metrics_.admitted(listener.protocol);
    bound_send_buffer(fd, send_buffer_bytes);
    if (listener.protocol == Protocol::ssh && !open_ssh(*visit)) {
      visit->record.ending = Ending::fault;
      visit->record.detail = "no SSH session could be made";
      record_end(*visit);
      continue;
    }
    start(std::move(visit));
  }
}

bool Daemon::open_ssh(Visit& visit) {
  visit.session = ssh_new();
  const std::lock_guard lock(bind_mutex_);
  if (!visit.session || ssh_bind_accept_fd(bind_, visit.session, visit.fd) != SSH_OK) {
    if (visit.session) ssh_free(std::exchange(visit.session, nullptr));
    close(std::exchange(visit.fd, -1));
    return false;
  }
  // The session owns the socket now, and closes it when freed: closed here
  // too, it would be another visitor's socket by then, taking the same number.
  visit.fd = -1;
  return true;
}

bool Daemon::admit_proxied(Visit& visit, Waiter& waiter) {
  visit.proxied = false;
  const ProxyHeader header = [&] {
    // No longer awaiting its header, however the read ends.
    const std::unique_ptr<std::atomic<int>, void (*)(std::atomic<int>*)> awaited(
        &awaiting_header_, [](std::atomic<int>* count) { count->fetch_sub(1); });
    return read_proxy_header(visit.fd, waiter, visit.arrived + limits_.grace);
  }();
  VisitRecord& record = visit.record;
  if (header.status != ProxyHeader::Status::complete) {
    record.ending = Ending::refused_proxy;
    record.detail = header.why;
    refuse_on_fiber(visit, waiter);
    return false;
  }
  if (header.source) {
    record.visitor = *header.source;
    record.proxied = true;
  }
  const auto source = source_of(record.visitor);
  Admission::Refused why = Admission::Refused::full;
  visit.ticket = source ? admission_.admit(*source, &why) : nullptr;
  if (!visit.ticket) {
    record.ending = why == Admission::Refused::source ? Ending::refused_source : Ending::refused_full;
    refuse_on_fiber(visit, waiter);
    return false;
  }
  visit.admitted = true;
  metrics_.admitted(visit.protocol);
  if (visit.protocol == Protocol::ssh && !open_ssh(visit)) {
    record.ending = Ending::fault;
    record.detail = "no SSH session could be made";
    return false;
  }
  return true;
}

void Daemon::refuse_on_fiber(Visit& visit, Waiter& waiter) {
  if (visit.fd < 0) return;
  // A balancer's fault is none of the visitor's to read: only the caps say a line.
  if (visit.record.ending != Ending::refused_proxy) {
    const std::string said =
        visit.protocol == Protocol::ssh ? ssh_refusal(full_message) : telnet_refusal(full_message);
    [[maybe_unused]] const ssize_t n = send(visit.fd, said.data(), said.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  shutdown(visit.fd, SHUT_WR);
  // Closed with the client's bytes unread, the socket would reset, and the line be lost.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char buffer[512];
  while (waiter.wait(visit.fd, POLLIN, give_up) == Ready::input) {
    const ssize_t n = recv(visit.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  close(std::exchange(visit.fd, -1));
}

void Daemon::turned_away(VisitRecord record) {
  log_.ended(record);
  metrics_.ended(record, false);
}

void Daemon::record_end(Visit& visit) {
  visit.record.length = std::chrono::steady_clock::now() - visit.arrived;
  log_.ended(visit.record);
  metrics_.ended(visit.record, visit.admitted);
}

void Daemon::accept_scraper() {
  for (;;) {
    const int fd = accept4(operations_.metrics_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (scrapers_.fetch_add(1) >= max_scrapers) {
      scrapers_.fetch_sub(1);
      close(fd);
      continue;
    }
    const bool spawned = workers_.front()->spawn([this, fd](Waiter& waiter) {
      answer_metrics(fd, waiter, [this] { return metrics_.exposition(); });
      scrapers_.fetch_sub(1);
    });
    if (!spawned) {
      scrapers_.fetch_sub(1);
      close(fd);
    }
  }
}

void Daemon::start_lag_probes() {
  // Each worker wakes a fiber of its own once a second: how late it comes is
  // how long the shows on that thread keep each other waiting.
  for (const auto& worker : workers_)
    worker->spawn([this](Waiter& waiter) {
      for (;;) {
        const SteadyTime due = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        if (waiter.wait(-1, 0, due) == Ready::stop) return;
        metrics_.worker_lag(std::chrono::duration<double>(std::chrono::steady_clock::now() - due).count());
      }
    });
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
      if (!shared->proxied || admit_proxied(*shared, waiter)) play(*shared, waiter);
    } catch (const std::exception& e) {
      shared->record.ending = Ending::fault;
      shared->record.detail = e.what();
    } catch (...) {
      // Whatever it was, the visit's end below must run: its place, its socket, the stop's count.
      shared->record.ending = Ending::fault;
      shared->record.detail = "an unknown error";
    }
    if (shared->fd >= 0) close(std::exchange(shared->fd, -1));
    if (shared->session) ssh_free(std::exchange(shared->session, nullptr));
    shared->ticket.reset();
    record_end(*shared);
    ended();
  });
  if (!spawned) {
    if (shared->proxied) awaiting_header_.fetch_sub(1);
    shared->record.ending = Ending::stopped;
    shared->record.detail = "no fiber to be had";
    record_end(*shared);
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
  const SteadyTime grace = visit.arrived + limits_.grace;
  VisitRecord& record = visit.record;
  // Only a balancer trusted with it may say whom it carries.
  const int fd = visit.session ? ssh_get_fd(visit.session) : visit.fd;
  if (!record.proxied && starts_with_proxy_header(fd)) {
    record.ending = Ending::refused_proxy;
    record.detail = "a PROXY header from an address not trusted with one";
    return;
  }
  LinkTally tally;
  bool negotiated = false;
  // The visitor went: at the stop, before their protocol's start, while the show sent, or of their own.
  const auto gone = [&] {
    return stopping_                                                      ? Ending::stopped
           : !negotiated && std::chrono::steady_clock::now() >= grace ? Ending::no_start
           : tally.gone_sending                                          ? Ending::stalled
                                                                         : Ending::left;
  };
  const auto started = [&](const std::optional<std::string>& type, TerminalKind kind, TerminalSize size) {
    negotiated = true;
    record.terminal_type = type;
    record.form = form_name(kind);
    record.columns = size.columns;
    record.rows = size.rows;
  };
  // A flood during the negotiation is told why, as one during the show is.
  const auto negotiate = [&record](auto& link, auto... arguments) {
    try {
      link.negotiate(arguments...);
      return true;
    } catch (const ShowCut& cut) {
      link.say_last(cut.what());
      record.ending = cut.cut == Cut::flood ? Ending::flooded : Ending::stopped;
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
      if (play_visit(counted, kind, bounds, &waiter, &record.ending) < 0) record.ending = gone();
    } else {
      SshLink link(visit.session, waiter, limits_);
      visit.session = nullptr;  // the link frees it, and its socket with it
      if (!negotiate(link, visit.arrived)) return;
      const TerminalKind kind = kinds_.of(link.terminal_type(), link.colorterm(), &waiter);
      started(link.terminal_type(), kind, link.size());
      CountingLink counted(link, tally);
      const int status = play_visit(counted, kind, bounds, &waiter, &record.ending);
      if (status >= 0) link.finish(status);
      else record.ending = gone();
    }
  } catch (const VisitorGone& why) {
    record.ending = gone();
    if (record.ending == Ending::no_start) record.detail = why.what();
  }
  record.bytes_sent = tally.sent;
  if (tally.first_byte != SteadyTime{})
    metrics_.first_byte(visit.protocol, std::chrono::duration<double>(tally.first_byte - visit.arrived).count());
}

}  // namespace zepmorl::daemon
