#include "web/blink_layers.hpp"

#include <emscripten.h>

#include <cstdint>

EM_JS(void, zepmorl_clear_layers, (double start_ms), { zepmorlPage.clearLayers(start_ms); });
// kind 0: shown while text blink is off; 1: shown while the cursor is on.
EM_JS(void, zepmorl_put_layer, (int kind, const std::uint32_t* pixels, int pitch, int x, int y, int width, int height), {
  zepmorlPage.putLayer(kind, HEAPU32, pixels >> 2, pitch, x, y, width, height);
});

namespace zepmorl {

namespace {

bool has_blinking_cells(const Screen& screen) {
  for (int row = 1; row <= Screen::rows; ++row)
    for (int column = 1; column <= Screen::columns; ++column)
      if (screen.at(row, column).blink) return true;
  return false;
}

// What differs at phases from the canvas, sent as layers of this kind; the viewport is left at the canvas's phase.
void send_layer(int kind, Viewport& viewport, const Screen& screen, Phases phases) {
  for (const PixelRect& r : viewport.draw(screen, phases))
    zepmorl_put_layer(kind, viewport.frame().pixels.data(), viewport.width(), r.x, r.y, r.width, r.height);
  viewport.draw(screen, canvas_phases);
}

}  // namespace

void send_blink_layers(Viewport& viewport, const Screen& screen, std::chrono::steady_clock::time_point start) {
  // The page's clock and the steady clock are one (performance.now()).
  zepmorl_clear_layers(std::chrono::duration<double, std::milli>(start.time_since_epoch()).count());
  if (has_blinking_cells(screen)) send_layer(0, viewport, screen, {.blink_on = false, .cursor_on = false});
  if (screen.cursor_visible()) send_layer(1, viewport, screen, {.blink_on = true, .cursor_on = true});
}

}  // namespace zepmorl
