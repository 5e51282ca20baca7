#pragma once
// Blink and cursor without waking the page: the canvas holds the screen at one
// fixed phase, and the cells that look different in the other half of a cycle
// go to small layers above it that the browser's compositor shows and hides on
// the card's clock, so the page's thread does nothing while the picture blinks.

#include <chrono>

#include "console/screen.hpp"
#include "pixels/viewport.hpp"

namespace zepmorl {

// The phase the canvas holds: blinking text shown, the cursor not drawn.
inline constexpr Phases canvas_phases{.blink_on = true, .cursor_on = false};

// Hands the page the layers for this screen, drawn by viewport (left as it was
// at canvas_phases), their cycles counted from start on the page's clock.
void send_blink_layers(Viewport& viewport, const Screen& screen, std::chrono::steady_clock::time_point start);

}  // namespace zepmorl
