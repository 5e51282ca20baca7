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
#include "daemon/limits.hpp"
#include "daemon/listeners.hpp"
#include "daemon/fiber_worker.hpp"
#include "daemon/terminal_kinds.hpp"

namespace zepmorl::daemon {

class Daemon {
 public:
  // host_key: the SSH host key's file, made when missing; unused without an SSH listener.
  Daemon(std::vector<Listener> listeners, Limits limits, const std::string& host_key);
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

  std::vector<Listener> listeners_;
  Limits limits_;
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
