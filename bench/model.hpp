#pragma once
// The show played in-process on a recording device: every frame it presents,
// and every call it makes on its device, in order.

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "console/screen.hpp"
#include "harness/recording_device.hpp"

namespace zepmorl::bench {

using harness::DeviceCall;

struct ShowRecord {
  std::vector<Screen> frames;
  std::vector<DeviceCall> calls;
  int exit_status = -1;
};

// Keys come one per wait, as from a typist who waits for each echo, so the
// frames are those a real terminal gets when keys are sent that way.
ShowRecord record_show(std::string_view keys);

// A cell as a person sees it: a blank shows only its background.
struct Look {
  char32_t ch = U' ';
  Rgb fg, bg;
  bool blink = false;
  friend bool operator==(const Look&, const Look&) = default;
};
Look look_at(const Screen& screen, int row, int column);

struct Change {
  int cells = 0;
  std::size_t glyph_bytes = 0;  // the UTF-8 of those cells' glyphs
};
// What changed from one frame to the next; with no earlier frame nothing on
// the terminal is known, so every cell counts.
Change change_between(const Screen* before, const Screen& after);

}  // namespace zepmorl::bench
