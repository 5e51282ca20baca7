#pragma once
// The show played in-process with the keys a window's tests type, and the
// frames a window of a given size must show for its screens: the raster scaled
// sharply into a 4:3 picture centred on black.

#include <chrono>
#include <string_view>
#include <vector>

#include "console/console.hpp"
#include "harness/recording_device.hpp"
#include "pixels/viewport.hpp"
#include "show/show.hpp"

namespace zepmorl::testing {

struct PlayedShow {
  std::vector<Screen> at_pauses, at_waits;
  Screen last;
  int status = -1;
};

// One key per wait, as typed after each echo.
inline PlayedShow played_show(std::string_view typed, std::chrono::nanoseconds time_of_day) {
  using harness::RecordingDevice;
  using Hold = harness::DeviceCall::Kind;
  RecordingDevice device(RecordingDevice::key_by_key(typed), time_of_day);
  Console console(device);
  const int status = play_show(console);
  return {device.held_at(Hold::pause), device.held_at(Hold::key_wait), device.shown(), status};
}

inline Image expected_frame(const Screen& screen, Phases phases, int width, int height) {
  Viewport viewport = Viewport::fitted(width, height);
  viewport.draw(screen, phases);
  return viewport.frame();
}

// Every look the screens may have at some moment: blink on or off, cursor on or off.
inline std::vector<Image> looks_of(const std::vector<Screen>& screens, int width, int height) {
  std::vector<Image> looks;
  for (const Screen& screen : screens)
    for (bool blink : {true, false})
      for (bool cursor : {true, false}) looks.push_back(expected_frame(screen, {blink, cursor}, width, height));
  return looks;
}

}  // namespace zepmorl::testing
