// Draws the window's icon at build time: the title card as the raster shows
// it, scaled 4:3 onto a square of black.
//
//   zepmorl_window_icon SIZE OUTPUT.png

#include <cstdio>
#include <exception>
#include <string>

#include "console/console.hpp"
#include "console/pause.hpp"
#include "pixels/png.hpp"
#include "pixels/viewport.hpp"
#include "scenes/scenes.hpp"

namespace zepmorl {
namespace {

// Keeps the screen the title scene holds during its pause; no time passes.
class CardDevice : public Device {
 public:
  void present(const Screen& screen) override { shown_ = screen; }
  void beep() override {}
  SteadyTime now() override { return {}; }
  std::chrono::nanoseconds time_of_day() override { return {}; }
  void sleep_until(SteadyTime, KeyQueue&) override { card = shown_; }
  void wait_for_key(KeyQueue&) override { throw InputEnded("no keys for an icon"); }
  Screen card;

 private:
  Screen shown_;
};

Image icon(int size) {
  CardDevice device;
  Console console(device);
  run_title_screen(console, Pause(console));
  Viewport square = Viewport::fitted(size, size);
  square.draw(device.card, Phases{.blink_on = true, .cursor_on = false});
  return square.frame();
}

}  // namespace
}  // namespace zepmorl

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: zepmorl_window_icon SIZE OUTPUT.png\n", stderr);
    return 2;
  }
  try {
    zepmorl::write_png(zepmorl::icon(std::stoi(argv[1])), argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zepmorl_window_icon: %s\n", e.what());
    return 1;
  }
  return 0;
}
