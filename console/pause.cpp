#include "console/pause.hpp"

#include <cmath>

namespace zepmorl {

std::uint64_t passes_for(float count) {
  // Counted one by one in single precision, a counter would stop growing at
  // 2^24 and never pass a larger count; the number of passes is computed instead.
  if (!(count >= 1.0f)) return 0;
  return static_cast<std::uint64_t>(std::floor(static_cast<double>(count)));
}

void Pause::operator()(float count) const { console_.wait_for(passes_for(count) * pass_duration); }

}  // namespace zepmorl
