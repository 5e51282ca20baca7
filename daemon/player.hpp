#pragma once
// A worker process of the daemon: plays the visits the front hands it, each
// on a fiber of one of a few threads, and gives back each visit's end. A
// fault here ends only the shows of this process; the front frees their
// places, logs them, and starts another worker.
// Drained (a reload), it takes no more and ends once its last show has;
// told to stop, or its front gone, it ends every show at once.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/fiber_worker.hpp"
#include "daemon/handoff.hpp"
#include "daemon/limits.hpp"
#include "daemon/terminal_kinds.hpp"
#include "terminal/frame_cache.hpp"

namespace zepmorl::daemon {

class Player {
 public:
  // control: the socket to the front; host_key: the SSH host key's file, or empty where no SSH is served.
  Player(int control, Limits limits, const std::string& host_key);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Plays until drained and empty, or stopped; the exit status.
  int run();

 private:
  struct Visit;

  void take(const HandedVisit& handed, int fd);
  void play(Visit& visit, Waiter& waiter);
  bool open_ssh(Visit& visit);
  void give_back(const Visit& visit);
  void start_lag_probes();

  int control_;
  Limits limits_;
  int signal_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> playing_{0};
  std::mutex bind_mutex_;  // the bind's keys, read as each SSH session is made
  ssh_bind bind_ = nullptr;
  TerminalKinds kinds_;
  // The large frames the shows have in common, for every thread of the process.
  FrameCache frames_;
  // Stopped and joined first of all (the destructor clears them), while what the fibers use is still there.
  std::vector<std::unique_ptr<FiberWorker>> workers_;
};

}  // namespace zepmorl::daemon
