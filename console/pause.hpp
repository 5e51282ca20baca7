#pragma once
#include <chrono>
#include <cstdint>

#include "console/console.hpp"

namespace zepmorl {

// The wall-clock time of one pass: sets the pace of the whole show.
inline constexpr std::chrono::microseconds pass_duration{2};

// The passes a pause with this count runs: the count's whole part for a count
// of 1 or more, none below.
std::uint64_t passes_for(float count);

// Waits count's passes times pass_duration; keys typed meanwhile stay queued.
class Pause {
 public:
  explicit Pause(Console& console) : console_(console) {}
  void operator()(float count) const;

 private:
  Console& console_;
};

}  // namespace zepmorl
