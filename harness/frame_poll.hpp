#pragma once
// Waiting for a program to show a frame, by reading back what it shows.

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "pixels/image.hpp"

namespace zepmorl::harness {

using Clock = std::chrono::steady_clock;

// When the frame came: after earliest, by latest (a read takes time).
struct Seen {
  Clock::time_point earliest, latest;
};
struct Polled {
  std::optional<Seen> seen;
  long closest = -1;  // when not seen: the fewest pixels any read differed by, -1 if no read had the size
};

// Pixels that differ between two images of one size; -1 for different sizes.
inline long differing_pixels(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) return -1;
  long n = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) n += a.pixels[i] != b.pixels[i];
  return n;
}

// Reads what is shown every `every` until it is one of the looks, for at most
// `bound`; a frame found on the first read counts as shown since not_before.
inline Polled poll_until_shown(const std::function<Image()>& read, const std::vector<Image>& looks,
                               Clock::duration bound, Clock::duration every, Clock::time_point not_before) {
  const auto until = Clock::now() + bound;
  auto before = not_before;
  Polled polled;
  do {
    const auto read_at = Clock::now();
    const Image shown = read();
    for (const Image& look : looks) {
      const long differ = differing_pixels(shown, look);
      if (differ == 0) {
        polled.seen = Seen{before, Clock::now()};
        return polled;
      }
      if (differ > 0 && (polled.closest < 0 || differ < polled.closest)) polled.closest = differ;
    }
    before = read_at;
    std::this_thread::sleep_for(every);
  } while (Clock::now() < until);
  return polled;
}

}  // namespace zepmorl::harness
