#pragma once
// The show as an animated GIF: the monitor's picture, 4:3 and sharply scaled,
// every screen held as long as the show holds it, the blink and the cursor at
// the card's own period, and after the credit line it starts again.

#include <chrono>
#include <cstdint>
#include <vector>

#include "pictures/gif.hpp"
#include "pictures/show_timeline.hpp"
#include "pixels/raster.hpp"

namespace zepmorl::pictures {

inline constexpr int animation_width = 800, animation_height = 600;
// How long the credit line stands before the show starts again.
inline constexpr std::chrono::seconds credit_hold{3};

// From `at` on, the monitor showed timeline.shown[shown] at these phases.
struct Moment {
  std::chrono::nanoseconds at;
  std::size_t shown;
  Phases phases;
};

// Every change of the picture, in order, and the moment the animation ends.
std::vector<Moment> moments_of(const ShowTimeline& timeline);
std::chrono::nanoseconds end_of(const ShowTimeline& timeline);

// GIF frames last whole hundredths of a second: each starts at its moment
// rounded to the nearest, so the rounding never adds up. A moment held for
// less than two hundredths (which browsers would stretch to a tenth of a
// second) is left out, its change shown by the frame after it, if any.
std::vector<GifFrame> animation_frames(const ShowTimeline& timeline);

std::vector<std::uint8_t> make_animation(const ShowTimeline& timeline);

}  // namespace zepmorl::pictures
