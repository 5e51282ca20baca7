// Draws the window's icon at build time: the title card as the raster shows
// it, scaled 4:3 onto a square of black.
//
//   zepmorl_window_icon SIZE OUTPUT.png

#include <cstdio>
#include <exception>
#include <string>

#include "console/console.hpp"
#include "console/pause.hpp"
#include "harness/recording_device.hpp"
#include "pixels/png.hpp"
#include "pixels/viewport.hpp"
#include "scenes/scenes.hpp"

namespace zepmorl {
namespace {

Image icon(int size) {
  harness::RecordingDevice device;
  Console console(device);
  run_title_screen(console, Pause(console));
  Viewport square = Viewport::fitted(size, size);
  // The card as it stands during its pause.
  square.draw(device.held_at(harness::DeviceCall::Kind::pause).at(0), Phases{.blink_on = true, .cursor_on = false});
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
