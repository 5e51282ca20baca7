#pragma once
// Plays the keys into a program on a pseudo-terminal, each when the frame
// before it has fully come, and notes when each answer comes back. Where to
// wait is known from the recorded show: the byte counts of its frames.

#include <cstddef>
#include <functional>
#include <vector>

#include "bench/model.hpp"
#include "bench/pty.hpp"

namespace zepmorl::bench {

struct Plan {
  struct KeyStep {
    Key key;
    std::size_t ready = 0;         // output offset once the show waits for this key
    std::size_t answer_end = 0;    // output offset once the frame after it has come
  };
  std::size_t first_frame_end = 0;
  std::vector<KeyStep> keys;
  std::vector<std::size_t> bells;  // offsets of the BEL bytes
  std::size_t total = 0;
};
Plan make_plan(const ShowRecord& record, const std::vector<std::size_t>& frame_bytes, std::size_t enter_bytes,
               std::size_t leave_bytes);

struct KeyTiming {
  Key key;
  Clock::time_point sent, first_byte, complete;
};
struct DriveTimes {
  Clock::time_point first_byte, first_frame, first_bell;
  std::vector<KeyTiming> keys;
  Clock::time_point closing;  // the frame the last key is waited for on has come
  bool as_planned = true;     // every byte count the recorded show predicts arrived
};
// at_closing runs once the show waits for its last key, before that key is sent.
DriveTimes drive(PtyOutput& out, int master, const Plan& plan, const std::function<void()>& at_closing);

}  // namespace zepmorl::bench
