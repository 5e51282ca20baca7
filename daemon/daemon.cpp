/*
 * Runs the front process: it accepts visitors, applies the caps and passes each connection to a
 * worker process. One thread polls signals, listeners, worker sockets and an eventfd; a visit goes
 * from accept_from() into waiting_, and dispatch() sends it to the least loaded worker but keeps
 * its record until that worker reports the end. A connection from a configured proxy first goes to
 * a fiber, which reads its header and gives the visit back through queued_ under a mutex. A reload
 * brings up a whole new generation of workers before the old one is told to drain.
 */
#include "daemon/daemon.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "daemon/control_socket.hpp"
#include "daemon/metrics_http.hpp"
#include "daemon/proxy_header_read.hpp"
#include "daemon/refusal.hpp"
#include "daemon/socket_io.hpp"

namespace zepmorl::daemon {

namespace {

// The kernel keeps at most this much of the show for a client that reads slowly.
constexpr int send_buffer_bytes = 32 * 1024;
// Past this many, turn_away() closes the oldest early, so refused connections hold a bounded
// number of descriptors.
constexpr std::size_t max_lingering = 1024;
constexpr auto linger_time = std::chrono::seconds(2);
constexpr int max_scrapers = 4;
// For a worker to say it is ready; past it, a first start fails and a reload is given up.
constexpr auto ready_bound = std::chrono::seconds(10);
// A worker that keeps failing is started again at most so often.
constexpr int quick_replacements = 5;
constexpr auto replacement_window = std::chrono::seconds(10);

sigset_t front_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
  return set;
}

SteadyTime now() { return std::chrono::steady_clock::now(); }

// Callers begin the line with a syslog level such as <3> or <5>, which journald reads from stderr.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::string status_text(int status) {
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

// One connection from its arrival to its record. Nothing closes fd on destruction: whoever ends
// the visit or passes it on must close it, and -1 marks that this was done. The ticket does free
// its place by itself.
struct Daemon::Visit {
  int fd = -1;
  std::uint64_t id = 0;
  Protocol protocol = Protocol::telnet;
  std::unique_ptr<Admission::Ticket> ticket;
  SteadyTime arrived{};
  bool proxied = false;  // its PROXY header still to be read, its place still to be taken
  bool admitted = false;
  VisitRecord record;
};

// It is given visitors only while ready, not draining and of the serving generation. Once gone is
// set its socket is closed and must not be used; the entry stays in workers_ until run() erases
// it.
struct Daemon::Worker {
  WorkerProcess process;
  int generation = 0;
  bool ready = false;
  bool draining = false;
  bool gone = false;
  std::map<std::uint64_t, std::unique_ptr<Visit>> visits;
};

Daemon::Daemon(std::vector<Listener> listeners, Limits limits, WorkerPlan plan, Operations operations)
    : listeners_(std::move(listeners)),
      limits_(limits),
      plan_(std::move(plan)),
      operations_(std::move(operations)),
      admission_(limits.max_visitors, limits.max_per_source) {
  // Holds glibc to two heap arenas, so that more threads do not mean more separate heaps.
  mallopt(M_ARENA_MAX, 2);
  // Writing to a connection whose other end has gone then gives an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that every thread inherits the mask
  // and the signals come only through the signalfd.
  const sigset_t signals = front_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal_fd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error(std::strerror(errno));
  fibers_ = std::make_unique<FiberWorker>(limits_.stack_bytes);
}

Daemon::~Daemon() {
  // The work on the fibers uses this object, so they go before the descriptors and members they
  // refer to.
  fibers_.reset();
  for (const Listener& listener : listeners_) close(listener.fd);
  close_lingering(true);
  for (auto& worker : workers_) {
    kill(worker->process.pid, SIGKILL);
    close(worker->process.socket);
  }
  if (operations_.metrics_fd >= 0) close(operations_.metrics_fd);
  close(signal_fd_);
  close(wake_fd_);
}

void Daemon::start_worker(int generation) {
  auto worker = std::make_unique<Worker>();
  // Qualified because the member of the same name would hide the free function. If it throws,
  // nothing has been added to workers_.
  worker->process = daemon::start_worker(plan_.binary, plan_.arguments);
  worker->generation = generation;
  metrics_.worker_started();
  workers_.push_back(std::move(worker));
}

void Daemon::start_first_workers() {
  for (int i = 0; i < plan_.processes; ++i) start_worker(serving_);
  // One deadline for all the workers together, not one for each; every pass polls only those still
  // to report.
  const SteadyTime bound = now() + ready_bound;
  for (;;) {
    std::vector<pollfd> fds;
    for (const auto& worker : workers_)
      if (!worker->ready) fds.push_back({worker->process.socket, POLLIN, 0});
    if (fds.empty()) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - now()).count();
    if (left <= 0) throw std::runtime_error("a worker process was not ready within 10 s");
    poll(fds.data(), fds.size(), static_cast<int>(left));
    for (auto& worker : workers_) {
      hear(*worker);
      if (worker->gone) throw std::runtime_error("a worker process ended as it started (" + plan_.binary + ")");
    }
  }
}

int Daemon::run() {
  start_first_workers();
  std::fprintf(stderr, "<6>zepmorl-daemon: serving, %d worker processes:", plan_.processes);
  for (const auto& worker : workers_) std::fprintf(stderr, " %d", static_cast<int>(worker->process.pid));
  std::fputs("\n", stderr);
  std::fflush(stderr);
  for (;;) {
    // Out of descriptors or memory, a waiting connection would wake the loop at
    // once again: the listeners rest a moment, and the kernel's queue holds it.
    // With no worker to take a visitor (one being replaced), the queue holds them too.
    const bool resting = now() < resting_until_ || !least_loaded();
    std::vector<pollfd> fds = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (!stopping_ && !resting)
      for (const Listener& listener : listeners_) fds.push_back({listener.fd, POLLIN, 0});
    const std::size_t listened = fds.size();
    const bool scraping = operations_.metrics_fd >= 0 && !stopping_;
    if (scraping) fds.push_back({operations_.metrics_fd, POLLIN, 0});
    const std::size_t heard = fds.size();
    for (const auto& worker : workers_) fds.push_back({worker->process.socket, POLLIN, 0});
    // Once a second at least: the refusals left out of the log are counted there.
    const int timeout = stopping_ || missing_ > 0 || !waiting_.empty() ? 20
                        : resting                                      ? 100
                        : lingering_.empty()                           ? 1000
                                                                       : 250;
    const int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    close_lingering(false);
    log_.tick();
    if (n > 0 && fds[0].revents) {
      signalfd_siginfo info{};
      while (read(signal_fd_, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) reaped();
        else if (info.ssi_signo == SIGHUP) reload();
        else if (!stopping_) stop();
      }
    }
    if (n > 0 && fds[1].revents) take_queued();
    if (n > 0)
      for (std::size_t i = 2; i < listened; ++i)
        if (fds[i].revents) accept_from(listeners_[i - 2]);
    if (n > 0 && scraping && fds[listened].revents) accept_scraper();
    for (std::size_t i = heard; i < fds.size(); ++i)
      if (fds[i].revents) hear(*workers_[i - heard]);
    // Erased only now, since the poll results above find workers by their position. A reload
    // during this pass adds its workers at the end, which leaves those positions as they were.
    std::erase_if(workers_, [](const auto& worker) { return worker->gone; });
    if (missing_ > 0 && !stopping_ && now() >= replace_at_) {
      // Attempts are noted before they are made, so failed ones count too. With starts at 0, 1, 2,
      // 3 and 4 s, the list is full and its oldest is 4 s old, less than the 10 s window, so the
      // next waits until 5 s.
      replaced_.push_back(now());
      while (replaced_.size() > quick_replacements) replaced_.pop_front();
      try {
        start_worker(serving_);
        // Reached only when the start did not throw; otherwise the worker stays missing and a
        // later pass tries again.
        --missing_;
      } catch (const std::exception& e) {
        say(std::string("<3>zepmorl-daemon: ") + e.what());
      }
      // A binary that keeps failing is not started again and again at once.
      if (replaced_.size() == quick_replacements && now() - replaced_.front() < replacement_window)
        replace_at_ = now() + std::chrono::seconds(1);
    }
    if (starting_ && now() >= reload_bound_) abandon_reload("its new worker processes were not ready within 10 s");
    dispatch();
    if (stopping_) {
      // Both are needed: the shows must be over, and the workers must have closed their sockets.
      if (playing_ == 0 && workers_.empty()) return 0;
      if (now() >= stop_bound_) break;
    }
  }
  // At the bound: a visitor stuck past it does not hold the daemon; that shows were cut is a failure to report.
  for (const auto& worker : workers_) kill(worker->process.pid, SIGKILL);
  // _exit() runs no destructors, so nothing still playing can delay the end. With no show left,
  // killing the remaining workers is not a failure and the result is 0.
  if (playing_ > 0) {
    std::fprintf(stderr, "zepmorl-daemon: %d shows still playing at the stop bound, cut\n", playing_.load());
    std::fflush(stderr);
    _exit(1);
  }
  return 0;
}

void Daemon::stop() {
  stopping_ = true;
  stop_bound_ = now() + limits_.stop;
  // No one more: the listening sockets are closed (or back with systemd) at once.
  for (Listener& listener : listeners_) close(listener.fd);
  listeners_.clear();
  fibers_->stop();
  // Visits that fibers have admitted but the loop has not yet collected join waiting_, to be ended
  // with the rest below.
  take_queued();
  for (auto& visit : waiting_) {
    visit->record.ending = Ending::stopped;
    visit->record.detail = "the daemon stopped before a worker took it";
    turn_away(std::exchange(visit->fd, -1), visit->protocol);
    visit->ticket.reset();
    record_end(*visit);
    --playing_;
  }
  waiting_.clear();
  for (auto& worker : workers_) send_message(worker->process.socket, order(MessageKind::stop));
}

// Reads until the socket has nothing more, so one wake takes in every waiting message. The loop
// also ends once worker_gone() has closed the socket.
void Daemon::hear(Worker& worker) {
  while (!worker.gone) {
    const Received got = receive_message(worker.process.socket);
    // No message from a worker needs a descriptor here, so one that comes anyway is closed rather
    // than leaked.
    if (got.fd >= 0) close(got.fd);
    if (got.status == Received::Status::nothing) return;
    if (got.status == Received::Status::closed) {
      worker_gone(worker, "its worker process ended");
      return;
    }
    if (got.status == Received::Status::malformed) {
      // Another build's worker, or a broken one: it is of no use.
      kill(worker.process.pid, SIGKILL);
      worker_gone(worker, "its worker process said what the front cannot read");
      return;
    }
    const Message& message = got.message;
    if (message.kind == MessageKind::ready) {
      worker.ready = true;
      if (starting_ && worker.generation == *starting_) finish_reload();
    } else if (message.kind == MessageKind::lag) {
      metrics_.worker_lag(message.lag_seconds);
    } else if (message.kind == MessageKind::ended) {
      const auto found = worker.visits.find(message.end.id);
      // An end for an id not in the map is passed over, so a visit gives back its place in
      // playing_ only once.
      if (found == worker.visits.end()) continue;
      Visit& visit = *found->second;
      const VisitEnd& end = message.end;
      VisitRecord& record = visit.record;
      record.ending = end.ending;
      record.detail = end.detail;
      record.terminal_type = end.terminal_type;
      record.form = end.form;
      record.columns = end.columns;
      record.rows = end.rows;
      record.bytes_sent = end.bytes_sent;
      if (end.first_byte_ns >= 0) metrics_.first_byte(visit.protocol, static_cast<double>(end.first_byte_ns) * 1e-9);
      visit.ticket.reset();
      record_end(visit);
      worker.visits.erase(found);
      --playing_;
    }
  }
}

void Daemon::worker_gone(Worker& worker, const char* why) {
  // Only marked, not erased: callers are looping over workers_ or hold a reference into it.
  worker.gone = true;
  close(worker.process.socket);
  const bool fault = !worker.draining && !stopping_;
  metrics_.worker_ended(fault || !worker.ready);
  // Kept for reaped(), which may learn of the exit only after visits has been emptied, and needs
  // the number for its log line.
  gone_[worker.process.pid] = static_cast<int>(worker.visits.size());
  // Its visitors' connections went with it: their places are freed, their visits logged as cut.
  for (auto& [id, visit] : worker.visits) {
    visit->record.ending = Ending::fault;
    visit->record.detail = why;
    visit->ticket.reset();
    record_end(*visit);
    --playing_;
  }
  worker.visits.clear();
  if (stopping_) return;
  // A worker lost before it was ready ends the whole reload. One lost from the serving generation
  // is counted for run() to replace, unless it was draining and so meant to end.
  if (starting_ && worker.generation == *starting_ && !worker.ready) {
    abandon_reload("a new worker process ended before it was ready");
  } else if (worker.generation == serving_ && !worker.draining) {
    ++missing_;
  }
}

void Daemon::reaped() {
  // Several children can end behind a single SIGCHLD, since pending signals of one kind merge, so
  // this asks until no ended child is left.
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    // Its last words read first: the ends it gave back before it went.
    for (auto& worker : workers_)
      if (worker->process.pid == pid) hear(*worker);
    // If the socket did not show the end by itself, the exit status settles it.
    for (auto& worker : workers_)
      if (worker->process.pid == pid && !worker->gone) worker_gone(*worker, "its worker process ended");
    const auto found = gone_.find(pid);
    const int cut = found == gone_.end() ? 0 : found->second;
    if (found != gone_.end()) gone_.erase(found);
    // A zero exit that cut no show is the normal end of a worker and is not logged.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && cut == 0) continue;
    say("<3>zepmorl-daemon: worker process " + std::to_string(pid) + " " + status_text(status) + ", " +
        std::to_string(cut) + " shows cut with it");
  }
}

void Daemon::reload() {
  if (stopping_) return;
  if (starting_) {
    say("<5>zepmorl-daemon: a reload is under way already");
    return;
  }
  // The new workers start beside the old ones, which go on taking visitors: serving_ changes only
  // in finish_reload(). If a start throws halfway, abandon_reload() kills those already begun.
  starting_ = serving_ + 1;
  reload_started_ = now();
  reload_bound_ = reload_started_ + ready_bound;
  try {
    for (int i = 0; i < plan_.processes; ++i) start_worker(*starting_);
  } catch (const std::exception& e) {
    abandon_reload(e.what());
  }
}

void Daemon::finish_reload() {
  // Called at each ready message from the new generation, but acts only on the last: with four
  // processes, the first three calls return here.
  for (const auto& worker : workers_)
    if (worker->generation == *starting_ && !worker->ready) return;
  serving_ = *starting_;
  starting_.reset();
  // Workers still owed to the old generation are no longer wanted.
  missing_ = 0;
  int old_shows = 0;
  std::string new_ones;
  for (auto& worker : workers_) {
    if (worker->generation == serving_) {
      new_ones += " " + std::to_string(worker->process.pid);
      continue;
    }
    old_shows += static_cast<int>(worker->visits.size());
    worker->draining = true;
    send_message(worker->process.socket, order(MessageKind::drain));
  }
  metrics_.reloaded();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now() - reload_started_).count();
  say("<5>zepmorl-daemon: reloaded from " + plan_.binary + " in " + std::to_string(took) +
      " ms: new visitors go to worker processes" + new_ones + "; the " + std::to_string(old_shows) +
      " shows playing end in the old ones");
}

// Kills only the generation being started. serving_ has not moved, so visitors keep going to the
// workers they went to before.
void Daemon::abandon_reload(const std::string& why) {
  for (auto& worker : workers_)
    if (starting_ && worker->generation == *starting_) {
      kill(worker->process.pid, SIGKILL);
      worker->draining = true;  // no replacement: the old generation serves on
    }
  starting_.reset();
  say("<3>zepmorl-daemon: the reload failed, " + why + "; the running worker processes serve on");
}

// On a tie the earlier worker in the list wins. New workers that are ready during a reload are not
// chosen until serving_ names their generation. Null means that visitors must wait.
Daemon::Worker* Daemon::least_loaded() {
  Worker* least = nullptr;
  for (const auto& worker : workers_)
    if (worker->ready && !worker->draining && !worker->gone && worker->generation == serving_ &&
        (!least || worker->visits.size() < least->visits.size()))
      least = worker.get();
  return least;
}

void Daemon::dispatch() {
  while (!waiting_.empty() && !stopping_) {
    Worker* worker = least_loaded();
    if (!worker) return;
    Visit& visit = *waiting_.front();
    Message message;
    message.kind = MessageKind::visit;
    message.visit.id = visit.id;
    message.visit.protocol = visit.protocol;
    // On Linux the steady clock is shared by all processes of the machine, so the worker can
    // measure from this same instant.
    message.visit.arrived_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(visit.arrived.time_since_epoch()).count();
    message.visit.visitor = visit.record.visitor;
    message.visit.proxied = visit.record.proxied;
    // A worker whose socket is full is busy with what it has; the next loop tries again.
    if (!send_message(worker->process.socket, message, visit.fd)) return;
    // The kernel took its own reference to the connection when the message was sent, so closing
    // this descriptor does not end it. The visit stays here, filed under the worker, for its
    // record and ticket.
    close(std::exchange(visit.fd, -1));
    visit.record.process = worker->process.pid;
    worker->visits.emplace(visit.id, std::move(waiting_.front()));
    waiting_.pop_front();
  }
}

void Daemon::take_queued() {
  std::uint64_t count = 0;
  // The counter is cleared before the queue is emptied. A fiber queues first and writes after, so
  // a visit that just misses this pass leaves the eventfd set and wakes the loop again; the other
  // order could lose that wake.
  [[maybe_unused]] const ssize_t n = read(wake_fd_, &count, sizeof count);
  const std::lock_guard lock(queue_mutex_);
  for (auto& visit : queued_) waiting_.push_back(std::move(visit));
  queued_.clear();
}

// For visits accepted directly, on the main thread, which is why waiting_ needs no lock. Proxied
// ones are marked and counted on their fiber.
void Daemon::admitted(std::unique_ptr<Visit> visit) {
  visit->admitted = true;
  metrics_.admitted(visit->protocol);
  waiting_.push_back(std::move(visit));
}

void Daemon::accept_from(const Listener& listener) {
  // A burst is taken whole, but a flood does not keep the others waiting for ever.
  for (int burst = 0; burst < 256; ++burst) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        resting_until_ = now() + std::chrono::milliseconds(100);
      return;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto visit = std::make_unique<Visit>();
    visit->fd = fd;
    visit->id = next_id_++;
    visit->protocol = listener.protocol;
    visit->arrived = now();
    visit->record.arrived = std::chrono::system_clock::now();
    visit->record.visitor = peer;
    visit->record.protocol = listener.protocol;
    visit->proxied = std::any_of(operations_.proxy_from.begin(), operations_.proxy_from.end(),
                                 [&peer](const AddressRange& range) { return range.contains(peer); });
    if (visit->proxied) {
      // Its place is taken by the visitor's own address, once the header has said it;
      // those still to say it are bounded as the visitors are.
      if (awaiting_header_.fetch_add(1) >= limits_.max_visitors) {
        // fetch_add() gives the count before this one: under a cap of 100, the connection that
        // sees 100 is one too many and gives its place back.
        awaiting_header_.fetch_sub(1);
        visit->record.ending = Ending::refused_full;
        visit->record.detail = "too many connections awaiting their PROXY header";
        turned_away(visit->record);
        turn_away(fd, listener.protocol);
        continue;
      }
      bound_send_buffer(fd, send_buffer_bytes);
      read_header(std::move(visit));
      continue;
    }
    const auto source = source_of(peer);
    Admission::Refused why = Admission::Refused::full;
    // A peer that is neither IPv4 nor IPv6 has no source to count, so it gets no ticket and is
    // refused as full.
    visit->ticket = source ? admission_.admit(*source, &why) : nullptr;
    if (!visit->ticket) {
      visit->record.ending = why == Admission::Refused::source ? Ending::refused_source : Ending::refused_full;
      turned_away(visit->record);
      turn_away(fd, listener.protocol);
      continue;
    }
    bound_send_buffer(fd, send_buffer_bytes);
    ++playing_;
    admitted(std::move(visit));
  }
}

void Daemon::read_header(std::unique_ptr<Visit> visit) {
  ++playing_;
  // Shared with the fiber, so that the visit is still at hand below if no fiber could be had.
  std::shared_ptr<Visit> shared(std::move(visit));
  const bool spawned = fibers_->spawn([this, shared](Waiter& waiter) {
    bool admitted = false;
    try {
      admitted = admit_proxied(*shared, waiter);
    } catch (const std::exception& e) {
      shared->record.ending = Ending::fault;
      shared->record.detail = e.what();
    }
    if (admitted) {
      // To the main thread, which hands it to a worker.
      metrics_.admitted(shared->protocol);
      // The move copies the plain fd, and the old Visit closes nothing, so the connection now
      // belongs to the queued visit.
      auto owned = std::make_unique<Visit>(std::move(*shared));
      owned->admitted = true;
      {
        const std::lock_guard lock(queue_mutex_);
        queued_.push_back(std::move(owned));
      }
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
      return;
    }
    // After a refusal the descriptor is already closed and -1; it is still open here when an
    // exception cut the admission short.
    if (shared->fd >= 0) close(std::exchange(shared->fd, -1));
    shared->ticket.reset();
    record_end(*shared);
    --playing_;
  });
  if (!spawned) {
    // admit_proxied() never ran, so the count it would have lowered is lowered here.
    awaiting_header_.fetch_sub(1);
    shared->record.ending = Ending::stopped;
    shared->record.detail = "no fiber to be had";
    record_end(*shared);
    turn_away(std::exchange(shared->fd, -1), shared->protocol);
    --playing_;
  }
}

bool Daemon::admit_proxied(Visit& visit, Waiter& waiter) {
  visit.proxied = false;
  // The inner function limits the guard to the read itself, so a refusal that lingers afterwards
  // no longer counts as awaiting a header.
  const ProxyHeader header = [&] {
    // No longer awaiting its header, however the read ends.
    const std::unique_ptr<std::atomic<int>, void (*)(std::atomic<int>*)> awaited(
        &awaiting_header_, [](std::atomic<int>* count) { count->fetch_sub(1); });
    // The time allowed runs from the arrival, so waiting for the fiber to start uses it up too.
    return read_proxy_header(visit.fd, waiter, visit.arrived + limits_.grace);
  }();
  VisitRecord& record = visit.record;
  if (header.status != ProxyHeader::Status::complete) {
    record.ending = Ending::refused_proxy;
    record.detail = header.why;
    refuse_on_fiber(visit, waiter);
    return false;
  }
  // A complete header may name no source; the peer's own address then stays, and the cap per
  // source counts against that.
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
  return true;
}

// Does on a fiber what turn_away() does on the main thread. lingering_ has no lock and belongs to
// that thread, so here the fiber itself waits for the client to finish, for about a second.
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
  const auto give_up = now() + std::chrono::seconds(1);
  char buffer[512];
  while (waiter.wait(visit.fd, POLLIN, give_up) == Ready::input) {
    const ssize_t n = recv(visit.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  close(std::exchange(visit.fd, -1));
}

// For connections refused as they are accepted: they were never counted in playing_, so there is
// nothing to take back.
void Daemon::turned_away(VisitRecord record) {
  log_.ended(record);
  metrics_.ended(record, false);
}

void Daemon::record_end(Visit& visit) {
  visit.record.length = now() - visit.arrived;
  log_.ended(visit.record);
  metrics_.ended(visit.record, visit.admitted);
  // Callers lower playing_ only after this, so 1 means that the last visit is ending; the freed
  // heap then goes back to the system while nobody is playing.
  if (playing_ == 1) malloc_trim(0);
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
    const bool spawned = fibers_->spawn([this, fd](Waiter& waiter) {
      answer_metrics(fd, waiter, [this] { return metrics_.exposition(); });
      scrapers_.fetch_sub(1);
    });
    if (!spawned) {
      scrapers_.fetch_sub(1);
      close(fd);
    }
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
  // Each entry gets the same linger time, so the list stays in order of close_at and
  // close_lingering() can stop at the first one not yet due.
  lingering_.push_back({fd, now() + linger_time});
}

void Daemon::close_lingering(bool all) {
  const auto at = now();
  while (!lingering_.empty() && (all || lingering_.front().close_at <= at)) {
    close(lingering_.front().fd);
    lingering_.pop_front();
  }
}

}  // namespace zepmorl::daemon
