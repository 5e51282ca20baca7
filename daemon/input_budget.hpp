#pragma once
// How much a visitor may send: a burst that no paste reaches, then a steady
// rate far above any typist's or terminal's. Past it the visitor is flooding,
// and is let go, so that one client's bytes cost the others nothing.

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "console/device.hpp"

namespace zepmorl::daemon {

class InputBudget {
 public:
  static constexpr double burst_bytes = 64 * 1024;
  static constexpr double bytes_per_second = 16 * 1024;

  explicit InputBudget(SteadyTime start) : refilled_(start) {}

  // False once the bytes take it past the budget; it stays spent from then on.
  bool spend(std::size_t bytes, SteadyTime now) {
    if (spent_) return false;
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    if (seconds > 0) {
      left_ = std::min(burst_bytes, left_ + seconds * bytes_per_second);
      refilled_ = now;
    }
    left_ -= static_cast<double>(bytes);
    spent_ = left_ < 0;
    return !spent_;
  }

 private:
  double left_ = burst_bytes;
  SteadyTime refilled_;
  bool spent_ = false;
};

inline constexpr char flood_line[] = "zepmorl: more came from your side than any keyboard sends; the show ends here";

}  // namespace zepmorl::daemon
