#pragma once
// The daemon's front: a small process that holds the listening sockets,
// accepts every visitor, reads a balancer's PROXY header, turns away those
// past a cap with a line that says so, and hands each admitted visitor's
// connection to one of a few worker processes (daemon/player.*), which play
// the shows. The log's lines and the metrics are the front's, so both stay
// whole whatever becomes of a worker: a worker's fault ends only its own
// shows, which are logged as cut by it, their places freed, and another
// worker takes its place.
// SIGHUP starts a new generation of workers from the binary's path for the
// new visitors; the old ones play their shows to the end and exit.
// SIGTERM or SIGINT stops it accepting at once and ends every show within
// the bound.

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console/device.hpp"
#include "daemon/admission.hpp"
#include "daemon/daemon_metrics.hpp"
#include "daemon/fiber_worker.hpp"
#include "daemon/handoff.hpp"
#include "daemon/limits.hpp"
#include "daemon/listeners.hpp"
#include "daemon/operations.hpp"
#include "daemon/visit_log.hpp"
#include "daemon/worker_process.hpp"

namespace zepmorl::daemon {

// How the workers are started: the binary's path, the options each is given, how many at once.
struct WorkerPlan {
  std::string binary;
  std::vector<std::string> arguments;
  int processes = 2;
};

class Daemon {
 public:
  Daemon(std::vector<Listener> listeners, Limits limits, WorkerPlan plan, Operations operations = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Serves until told to stop; the exit status.
  int run();

 private:
  struct Visit;
  struct Worker;
  struct Lingering {
    int fd;
    SteadyTime close_at;
  };

  void start_first_workers();
  void start_worker(int generation);
  void hear(Worker& worker);
  void worker_gone(Worker& worker, const char* why);
  void reaped();
  void reload();
  void finish_reload();
  void abandon_reload(const std::string& why);
  void stop();
  void dispatch();
  Worker* least_loaded();
  void take_queued();

  void accept_from(const Listener& listener);
  void admitted(std::unique_ptr<Visit> visit);
  void read_header(std::unique_ptr<Visit> visit);
  bool admit_proxied(Visit& visit, Waiter& waiter);
  void refuse_on_fiber(Visit& visit, Waiter& waiter);
  void turn_away(int fd, Protocol protocol);
  void close_lingering(bool all);
  void record_end(Visit& visit);
  void turned_away(VisitRecord record);
  void accept_scraper();

  std::vector<Listener> listeners_;
  Limits limits_;
  WorkerPlan plan_;
  Operations operations_;
  VisitLog log_;
  DaemonMetrics metrics_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> awaiting_header_{0};
  std::atomic<int> scrapers_{0};
  // Visits taken and not yet ended: reading their header, waiting for a worker, or playing.
  std::atomic<int> playing_{0};
  Admission admission_;
  int signal_fd_ = -1;  // the stopping and reloading signals, and the workers' ends
  int wake_fd_ = -1;    // an eventfd: a visit admitted on a fiber is queued for a worker
  std::deque<Lingering> lingering_;
  SteadyTime resting_until_{};  // the listeners rest after running out of descriptors
  std::uint64_t next_id_ = 1;

  // From here on only the main thread's, but for the queue.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::map<pid_t, int> gone_;  // ended workers not yet reaped: the shows cut with each
  int serving_ = 0;            // the generation new visitors go to
  std::optional<int> starting_;  // a reload's generation, until all of it is ready
  SteadyTime reload_bound_{};
  SteadyTime reload_started_{};
  int missing_ = 0;  // workers of the serving generation to be started again
  SteadyTime replace_at_{};
  std::deque<SteadyTime> replaced_;  // when the last replacements were started
  SteadyTime stop_bound_{};
  std::deque<std::unique_ptr<Visit>> waiting_;  // admitted, no worker to take them yet
  std::mutex queue_mutex_;
  std::vector<std::unique_ptr<Visit>> queued_;  // admitted on a fiber, for the main thread

  // PROXY headers, refusals after them and the scrapes, on one thread; stopped and joined first of all.
  std::unique_ptr<FiberWorker> fibers_;
};

}  // namespace zepmorl::daemon
