#include "web/web_device.hpp"

#include <emscripten.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "console/typed_text.hpp"

// The page's half of the device lives in page.html, as the object zepmorlPage.
EM_JS(int, zepmorl_canvas_width, (), { return zepmorlPage.canvasWidth(); });
EM_JS(int, zepmorl_canvas_height, (), { return zepmorlPage.canvasHeight(); });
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
// The oldest input: 0 when none, -1 for a key (its character and scan code in
// buffer), else the length of typed UTF-8 text written to buffer.
EM_JS(int, zepmorl_next_input, (std::uint8_t* buffer, int capacity), {
  const input = zepmorlPage.nextInput();
  if (!input) return 0;
  if (input.key) {
    HEAPU8[buffer] = input.key[0];
    HEAPU8[buffer + 1] = input.key[1];
    return -1;
  }
  const bytes = new TextEncoder().encode(input.text).subarray(0, capacity);
  HEAPU8.set(bytes, buffer);
  return bytes.length;
});

namespace zepmorl {

WebDevice::WebDevice() : start_(std::chrono::steady_clock::now()) {}

void WebDevice::present(const Screen& screen) {
  shown_ = screen;
  have_screen_ = true;
  draw();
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
  std::optional<SteadyTime> wake = deadline;
  if (const std::optional<std::chrono::nanoseconds> change = next_visible_change()) {
    const SteadyTime at = start_ + std::chrono::duration_cast<SteadyTime::duration>(*change);
    if (!wake || at < *wake) wake = at;
  }
  const double timeout_ms = wake ? std::max(0.0, std::chrono::duration<double, std::milli>(*wake - now()).count()) : -1.0;
  zepmorl_wait(timeout_ms);
  // A blink phase may have turned or the canvas changed size meanwhile.
  if (have_screen_) draw();
}

std::optional<std::chrono::nanoseconds> WebDevice::next_visible_change() {
  if (!have_screen_) return std::nullopt;
  return zepmorl::next_visible_change(shown_, now() - start_);
}

void WebDevice::draw() {
  const std::vector<PixelRect>& changed = raster_.draw(shown_, phases_at(now() - start_));
  const Image& image = raster_.image();
  const int width = zepmorl_canvas_width(), height = zepmorl_canvas_height();
  if (width <= 0 || height <= 0) return;
  // A canvas that changed size has lost its pixels; a new mode has a new source size.
  const bool whole = width != canvas_width_ || height != canvas_height_ || raster_.mode() != scaled_for_mode_;
  if (whole) {
    canvas_width_ = width;
    canvas_height_ = height;
    scaled_for_mode_ = raster_.mode();
    canvas_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    scaler_.emplace(image.width, image.height, width, height);
  }
  auto put = [&](PixelRect source) {
    const PixelRect target = scaler_->scale(image, source, canvas_.data(), width);
    if (!target.empty())
      zepmorl_put_pixels(canvas_.data(), width, target.x, target.y, target.width, target.height);
  };
  if (whole) {
    put({0, 0, image.width, image.height});
  } else {
    for (const PixelRect& rect : changed) put(rect);
  }
}

void WebDevice::take_input(KeyQueue& keys) {
  // The page hands typed text over in pieces that fit here whole.
  std::uint8_t buffer[1024];
  for (;;) {
    const int length = zepmorl_next_input(buffer, static_cast<int>(sizeof buffer));
    if (length == 0) return;
    if (length < 0) {
      keys.push_back(Key{buffer[0], buffer[1]});
      continue;
    }
    const int refused = queue_typed_text(std::string_view(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length)), keys);
    for (int i = 0; i < refused; ++i) beep();
  }
}

}  // namespace zepmorl
