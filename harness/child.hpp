#pragma once
// Programs under measurement, started as children and reaped with a bound.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace zepmorl::harness {

// A child forked at once, while this process is still small, that waits to be
// released before it execs the program: Linux folds the memory a child held
// before exec into its ru_maxrss, so a child forked later would report the
// parent's size.
class ParkedProgram {
 public:
  // prepare runs in the child once released, with the release's message, just before the exec.
  ParkedProgram(std::string binary, std::function<void(const std::string& message)> prepare);
  ~ParkedProgram();
  ParkedProgram(const ParkedProgram&) = delete;
  ParkedProgram& operator=(const ParkedProgram&) = delete;

  // Lets it exec; false if the child is gone. The message is at most 255 bytes.
  bool release(std::string_view message = "go");
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

struct Reaped {
  int status = 0;  // as wait4 gives it
  rusage usage{};
  std::chrono::steady_clock::time_point at;
  bool killed = false;  // it had not ended in time
};
// Waits for the child to end; one that has not ended within bound is killed,
// so that a hung program cannot hang its watcher.
Reaped reap_within(pid_t pid, std::chrono::steady_clock::duration bound);

}  // namespace zepmorl::harness
