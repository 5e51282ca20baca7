#include "web/web_device.hpp"

#include <emscripten.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "console/key_names.hpp"
#include "console/typed_text.hpp"
#include "web/blink_layers.hpp"

// The page's half of the device lives in page.html, as the object zepmorlPage.
EM_JS(int, zepmorl_canvas_width, (), { return zepmorlPage.canvasWidth(); });
EM_JS(int, zepmorl_canvas_height, (), { return zepmorlPage.canvasHeight(); });
EM_JS(void, zepmorl_place_canvas, (int x, int y, int width, int height), {
  zepmorlPage.placeCanvas(x, y, width, height);
});
EM_JS(void, zepmorl_put_pixels, (const std::uint32_t* pixels, int pitch, int x, int y, int width, int height), {
  zepmorlPage.putPixels(HEAPU32, pixels >> 2, pitch, x, y, width, height);
});
EM_JS(void, zepmorl_beep, (), { zepmorlPage.beep(); });
EM_JS(double, zepmorl_time_of_day_ms, (), {
  const d = new Date();
  return ((d.getHours() * 60 + d.getMinutes()) * 60 + d.getSeconds()) * 1000 + d.getMilliseconds();
});
// Resolves at the first input, resize or visibility change, or after timeout_ms (never when negative).
EM_ASYNC_JS(void, zepmorl_wait, (double timeout_ms), { await zepmorlPage.wait(timeout_ms); });
// The oldest input, as UTF-8 in buffer: a key's name (flags bit 0 set, bit 1
// Ctrl, bit 2 Alt), or typed text, at most capacity bytes of it and cut
// between characters, the rest left first in line. Gives the length, -1 when none.
EM_JS(int, zepmorl_next_input, (std::uint8_t* buffer, int capacity, int* flags), {
  const input = zepmorlPage.nextInput();
  if (!input) return -1;
  const isKey = input.key !== undefined;
  let bytes = new TextEncoder().encode(isKey ? input.key : input.text);
  if (bytes.length > capacity) {
    let cut = capacity;
    while (cut > 0 && (bytes[cut] & 0xc0) === 0x80) --cut;
    if (!isKey) zepmorlPage.putBack({ text: new TextDecoder().decode(bytes.subarray(cut)) });
    bytes = bytes.subarray(0, cut);
  }
  HEAP32[flags >> 2] = isKey ? 1 | (input.ctrl ? 2 : 0) | (input.alt ? 4 : 0) : 0;
  HEAPU8.set(bytes, buffer);
  return bytes.length;
});

// The page asks these while the show waits, and after it has ended.
extern "C" {

// Places the canvas as the largest 4:3 rectangle in a window of this many device pixels, centred.
EMSCRIPTEN_KEEPALIVE void zepmorl_fit_canvas(int room_width, int room_height) {
  const zepmorl::PixelRect r = zepmorl::fit_4_3(std::max(room_width, 0), std::max(room_height, 0));
  zepmorl_place_canvas(r.x, r.y, r.width, r.height);
}

// Whether a press is a key to the show, so that the page keeps it from the browser.
EMSCRIPTEN_KEEPALIVE int zepmorl_takes_key(const char* name, int ctrl, int alt) {
  return zepmorl::key_for(name, {.ctrl = ctrl != 0, .alt = alt != 0}).has_value();
}

}  // extern "C"

namespace zepmorl {

namespace {

// Typed text is taken in pieces of at most this many bytes.
constexpr int typed_text_piece = 1024;

}  // namespace

WebDevice::WebDevice() : start_(std::chrono::steady_clock::now()) {}

void WebDevice::present(const Screen& screen) {
  shown_ = &screen;
  draw();
  spoken_.show(screen);
}

void WebDevice::beep() { zepmorl_beep(); }

SteadyTime WebDevice::now() { return std::chrono::steady_clock::now(); }

std::chrono::nanoseconds WebDevice::time_of_day() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::milli>(zepmorl_time_of_day_ms()));
}

void WebDevice::sleep_until(SteadyTime deadline, KeyQueue& keys) {
  for (;;) {
    take_input(keys);
    if (now() >= deadline) return;
    wait_once(deadline);
  }
}

void WebDevice::wait_for_key(KeyQueue& keys) {
  for (;;) {
    take_input(keys);
    if (!keys.empty()) return;
    wait_once(std::nullopt);
  }
}

void WebDevice::wait_once(std::optional<SteadyTime> deadline) {
  // Blink and cursor run in the page's layers, so only the deadline or an input wakes the show.
  const double timeout_ms =
      deadline ? std::max(0.0, std::chrono::duration<double, std::milli>(*deadline - now()).count()) : -1.0;
  zepmorl_wait(timeout_ms);
  // The canvas may have changed size meanwhile.
  draw();
}

void WebDevice::draw() {
  if (!shown_) return;
  const int width = zepmorl_canvas_width(), height = zepmorl_canvas_height();
  if (width <= 0 || height <= 0) return;
  // A canvas that changed size has lost its pixels, and the viewport writes them all again.
  viewport_.set_output(width, height, {0, 0, width, height});
  const std::vector<PixelRect>& written = viewport_.draw(*shown_, canvas_phases);
  for (const PixelRect& r : written)
    zepmorl_put_pixels(viewport_.frame().pixels.data(), width, r.x, r.y, r.width, r.height);
  if (!written.empty()) send_blink_layers(viewport_, *shown_, start_);
}

void WebDevice::take_input(KeyQueue& keys) {
  std::uint8_t buffer[typed_text_piece];
  for (;;) {
    int flags = 0;
    const std::size_t queued = keys.size();
    const int length = zepmorl_next_input(buffer, typed_text_piece, &flags);
    if (length < 0) return;
    const std::string_view bytes(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    if (flags & 1) {
      if (const std::optional<Key> key = key_for(bytes, {.ctrl = (flags & 2) != 0, .alt = (flags & 4) != 0}))
        keys.push_back(*key);
    } else {
      const int refused = queue_typed_text(bytes, keys);
      for (int i = 0; i < refused; ++i) beep();
    }
    if (std::find(keys.begin() + static_cast<std::ptrdiff_t>(queued), keys.end(), Key::character(ascii::enter)) != keys.end())
      spoken_.answer_entered();
  }
}

}  // namespace zepmorl
