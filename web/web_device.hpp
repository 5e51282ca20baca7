#pragma once
// The page: the screen drawn sharply to the page's canvas, keys from the page's
// events by name, the bell through Web Audio, and waits that hand the thread
// back to the browser (Asyncify) until a key, a resize or the deadline.

#include <optional>

#include "console/device.hpp"
#include "pixels/viewport.hpp"
#include "web/spoken_screen.hpp"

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

  SteadyTime start_;
  // The console's screen, unchanged until it presents again; read for every redraw.
  const Screen* shown_ = nullptr;
  // Sized to the canvas, which is the picture and nothing around it.
  Viewport viewport_;
  SpokenScreen spoken_;
};

}  // namespace zepmorl
