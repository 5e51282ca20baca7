#include <algorithm>

#include "pixels/raster.hpp"

namespace zepmorl {

namespace {

// The cursor toggles every 8 frames of the 70 Hz refresh, text blink every 16.
constexpr std::int64_t frames_per_second = 70;
constexpr std::int64_t cursor_frames = 8;
constexpr std::int64_t ns_per_second = 1'000'000'000;

// How many cursor half-cycles have passed by t.
std::int64_t cursor_steps(std::chrono::nanoseconds t) {
  return std::max<std::int64_t>(t.count(), 0) * frames_per_second / (cursor_frames * ns_per_second);
}

}  // namespace

Phases phases_at(std::chrono::nanoseconds since_start) {
  const std::int64_t steps = cursor_steps(since_start);
  return {.blink_on = (steps / 2) % 2 == 0, .cursor_on = steps % 2 == 0};
}

std::chrono::nanoseconds next_phase_change(std::chrono::nanoseconds since_start) {
  // The blink toggles only where the cursor does, so the cursor's next step is the answer:
  // the first whole nanosecond at or past the exact moment of that step.
  const std::int64_t step = cursor_steps(since_start) + 1;
  const std::int64_t numerator = step * cursor_frames * ns_per_second;
  return std::chrono::nanoseconds((numerator + frames_per_second - 1) / frames_per_second);
}

std::optional<std::chrono::nanoseconds> next_visible_change(const Screen& screen, std::chrono::nanoseconds since_start) {
  const bool cursor = screen.cursor_visible();
  bool blink = false;
  for (int row = 1; row <= Screen::rows && !blink; ++row)
    for (int column = 1; column <= Screen::columns && !blink; ++column) blink = screen.at(row, column).blink;
  if (!cursor && !blink) return std::nullopt;
  // Skips the turns of a cycle that this screen does not show.
  auto visible = [&](Phases p) { return Phases{blink && p.blink_on, cursor && p.cursor_on}; };
  const Phases before = visible(phases_at(since_start));
  auto at = since_start;
  do {
    at = next_phase_change(at);
  } while (visible(phases_at(at)) == before);
  return at;
}

}  // namespace zepmorl
