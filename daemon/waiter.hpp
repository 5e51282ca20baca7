#pragma once
// How a visitor's code waits, for its socket or for time, without holding a
// thread: each visitor's show runs on a fiber, and a wait hands the fiber's
// thread to the other visitors until the socket is ready or the time has come.

#include <functional>

#include "console/device.hpp"

namespace zepmorl::daemon {

// error: the socket cannot be waited for (closed under us, the kernel out of
// watches); the connection is to be given up, not read or written again.
enum class Ready { input, stop, timeout, error };

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Until fd is ready for events (POLLIN, POLLOUT), the daemon stops or the
  // deadline passes. Ready::input may now and then come with nothing to read.
  virtual Ready wait(int fd, short events, SteadyTime deadline) = 0;
  // Lets every other fiber on the thread have its turn, and the sockets be
  // looked at, before this one goes on: what a fiber that found work without
  // waiting calls, so that a busy visitor slows only itself. Ready::stop or timeout.
  virtual Ready yield() = 0;
  // Runs the call on its thread's own deep stack, where the renderer and
  // terminfo's reader fit: a visitor's stack is small. What it throws is thrown here.
  virtual void run_deep(const std::function<void()>& call) = 0;
};

}  // namespace zepmorl::daemon
