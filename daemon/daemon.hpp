#pragma once
// The daemon: one process that accepts every visitor on its listening
// sockets, turns away those past a cap with a line that says so, and plays
// each admitted visitor's show on a fiber with a small stack, on one of a few
// worker threads.
// SIGTERM, SIGINT or SIGHUP stops it accepting at once and ends the shows
// within the bound.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console/device.hpp"
#include "daemon/admission.hpp"
#include "daemon/daemon_metrics.hpp"
#include "daemon/limits.hpp"
#include "daemon/listeners.hpp"
#include "daemon/fiber_worker.hpp"
#include "daemon/operations.hpp"
#include "daemon/terminal_kinds.hpp"
#include "daemon/visit_log.hpp"

namespace zepmorl::daemon {

class Daemon {
 public:
  // host_key: the SSH host key's file, made when missing; unused without an SSH listener.
  Daemon(std::vector<Listener> listeners, Limits limits, const std::string& host_key, Operations operations = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Serves until told to stop; the exit status.
  int run();

 private:
  struct Visit;
  struct Lingering {
    int fd;
    SteadyTime close_at;
  };

  void accept_from(const Listener& listener);
  void turn_away(int fd, Protocol protocol);
  void close_lingering(bool all);
  void start(std::unique_ptr<Visit> visit);
  void play(Visit& visit, Waiter& waiter);
  void ended();
  // The visitor's own address from the balancer's header, and their place; false when refused.
  bool admit_proxied(Visit& visit, Waiter& waiter);
  bool open_ssh(Visit& visit);
  void refuse_on_fiber(Visit& visit, Waiter& waiter);
  void record_end(Visit& visit);
  void turned_away(VisitRecord record);
  void accept_scraper();
  void start_lag_probes();

  std::vector<Listener> listeners_;
  Limits limits_;
  Operations operations_;
  VisitLog log_;
  DaemonMetrics metrics_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> awaiting_header_{0};
  std::atomic<int> scrapers_{0};
  std::mutex bind_mutex_;  // the bind's keys, read as each SSH session is made
  Admission admission_;
  TerminalKinds kinds_;
  ssh_bind bind_ = nullptr;
  int signal_fd_ = -1;  // the stopping signals
  std::deque<Lingering> lingering_;
  SteadyTime resting_until_{};  // the listeners rest after running out of descriptors
  std::mutex mutex_;
  std::condition_variable all_ended_;
  int playing_ = 0;
  // Stopped and joined first of all (the destructor clears them), while what the fibers use is still there.
  std::vector<std::unique_ptr<FiberWorker>> workers_;
};

}  // namespace zepmorl::daemon
