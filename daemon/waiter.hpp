#pragma once
// How a visitor's code waits, for its socket or for time, without holding a
// thread: each visitor's show runs on a fiber, and a wait hands the fiber's
// thread to the other visitors until the socket is ready or the time has come.

#include <functional>

#include "console/device.hpp"

namespace zepmorl::daemon {

enum class Ready { input, stop, timeout };

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Until fd is ready for events (POLLIN, POLLOUT), the daemon stops or the
  // deadline passes. Ready::input may now and then come with nothing to read.
  virtual Ready wait(int fd, short events, SteadyTime deadline) = 0;
  // Runs the call on its thread's own deep stack, where the renderer and
  // terminfo's reader fit: a visitor's stack is small. What it throws is thrown here.
  virtual void run_deep(const std::function<void()>& call) = 0;
};

}  // namespace zepmorl::daemon
