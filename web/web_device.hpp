#pragma once
// The page: the raster drawn sharply to the page's canvas, keys from the page's
// events, the bell through Web Audio, and waits that hand the thread back to
// the browser (Asyncify) until a key, a resize, the deadline or a blink.

#include <optional>
#include <vector>

#include "console/device.hpp"
#include "pixels/raster.hpp"
#include "pixels/sharp_scale.hpp"

namespace zepmorl {

class WebDevice : public Device {
 public:
  WebDevice();

  void present(const Screen& screen) override;
  void beep() override;
  SteadyTime now() override;
  std::chrono::nanoseconds time_of_day() override;
  void sleep_until(SteadyTime deadline, KeyQueue& keys) override;
  void wait_for_key(KeyQueue& keys) override;

 private:
  // Gives the thread back to the page until something happens or the deadline.
  void wait_once(std::optional<SteadyTime> deadline);
  void draw();
  void take_input(KeyQueue& keys);
  // When the blink or cursor phase next changes what this screen looks like.
  std::optional<std::chrono::nanoseconds> next_visible_change();

  SteadyTime start_;
  Screen shown_;
  bool have_screen_ = false;
  Raster raster_;
  std::optional<SharpScaler> scaler_;
  int scaled_for_mode_ = -1;
  int canvas_width_ = 0, canvas_height_ = 0;
  std::vector<Pixel> canvas_;
};

}  // namespace zepmorl
