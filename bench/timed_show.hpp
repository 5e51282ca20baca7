#pragma once
// The show on the real terminal device, with every pause timed where the
// device sleeps: for a child process whose stdin and stdout are a terminal.

#include <chrono>
#include <vector>

namespace zepmorl::bench {

struct PauseTiming {
  std::chrono::nanoseconds requested;  // what the show asked the device for
  std::chrono::nanoseconds measured;   // from the deadline being set until the sleep returned
};

// Gives the show's exit status; a failure to start counts as 1.
int run_timed_show(std::vector<PauseTiming>& pauses);

}  // namespace zepmorl::bench
