#pragma once
// The daemon: one process that accepts every visitor on its listening
// sockets, turns away those past a cap with a line that says so, and plays
// each admitted visitor's show on a thread of its own with a small stack.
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
#include "daemon/scratch_stacks.hpp"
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
  static void* visit_thread(void* visit);
  void play(Visit& visit);
  void ended();

  std::vector<Listener> listeners_;
  Limits limits_;
  Admission admission_;
  TerminalKinds kinds_;
  ScratchStacks stacks_;
  ssh_bind bind_ = nullptr;
  int stop_fd_ = -1;    // readable once the daemon stops: every visitor's thread watches it
  int signal_fd_ = -1;  // the stopping signals
  std::deque<Lingering> lingering_;
  SteadyTime resting_until_{};  // the listeners rest after running out of descriptors  // turned away: closed once the line has had time to go
  std::mutex mutex_;
  std::condition_variable all_ended_;
  int playing_ = 0;
};

}  // namespace zepmorl::daemon
