#pragma once
// The screens the show holds, from the model played in-process: what a real
// terminal must show while the show waits, for how long, and which key ends
// each wait for keys. Cells the clock writes are marked, as the terminal's
// show runs at the time of day it is.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "console/console.hpp"
#include "harness/recording_device.hpp"
#include "show/show.hpp"

namespace zepmorl::testing {

struct ModelScreen {
  Screen screen;
  bool waits_for_key = false;
  std::chrono::nanoseconds length{};  // of a pause: how long it stands
  Key key = Key::character(' ');      // of a wait for keys: the key typed to end it
  std::vector<bool> clock;            // per cell (row-major from 1,1): written by the clock
  std::string label;
};

// The keys a visitor types: a callsign, a name, then the key that ends the show.
inline constexpr const char* visitor_keys = "pa3xyz\rJan\r ";

namespace detail {

inline bool same_look(const Screen& a, const Screen& b) {
  for (int i = 0; i < 16; ++i)
    if (!(a.color(static_cast<std::uint8_t>(i)) == b.color(static_cast<std::uint8_t>(i)))) return false;
  for (int row = 1; row <= Screen::rows; ++row)
    for (int column = 1; column <= Screen::columns; ++column)
      if (!(a.at(row, column) == b.at(row, column))) return false;
  return a.cursor() == b.cursor() && a.cursor_visible() == b.cursor_visible();
}

inline std::vector<ModelScreen> held_screens(std::chrono::nanoseconds time_of_day, Screen& last) {
  harness::RecordingDevice device(harness::RecordingDevice::key_by_key(visitor_keys), time_of_day);
  Console console(device);
  play_show(console);
  std::vector<ModelScreen> held;
  for (const harness::DeviceCall& call : device.calls()) {
    const bool pause = call.kind == harness::DeviceCall::Kind::pause;
    if ((!pause && call.kind != harness::DeviceCall::Kind::key_wait) || call.frame < 0) continue;
    const Screen& screen = device.frames()[static_cast<std::size_t>(call.frame)];
    // Pauses one after the other on the same screen are one hold.
    if (pause && !held.empty() && !held.back().waits_for_key && same_look(held.back().screen, screen)) {
      held.back().length += call.requested;
      continue;
    }
    ModelScreen m;
    m.screen = screen;
    m.waits_for_key = !pause;
    m.length = call.requested;
    if (!pause && !call.keys.empty()) m.key = call.keys.front();
    held.push_back(m);
  }
  last = device.shown();
  return held;
}

// A held screen by what it shows: its number, the wait, and its first words.
inline std::string describe(const ModelScreen& m, std::size_t i) {
  std::string words;
  for (int row = 1; row <= Screen::rows && words.empty(); ++row) {
    const std::string text = m.screen.row_text(row);
    const auto start = text.find_first_not_of(" \xC4\xCD\xB3\xBA\xC9\xBB\xC8\xBC\xDA\xBF\xC0\xD9");
    if (start != std::string::npos) words = text.substr(start, 28);
  }
  while (!words.empty() && words.back() == ' ') words.pop_back();
  std::string printable;
  for (const char c : words) printable += c >= 0x20 && c < 0x7F ? c : '.';
  char held_for[32];
  std::snprintf(held_for, sizeof held_for, " %.1f s",
                std::chrono::duration<double>(m.length).count());
  return std::to_string(i) + (m.screen.mode() == 9 ? " graphics" : "") +
         (m.waits_for_key ? " waiting for a key" : std::string(" held") + held_for) + " \"" + printable + "\"";
}

}  // namespace detail

// Every held screen, then the one the show ends on.
inline std::vector<ModelScreen> model_screens() {
  using namespace std::chrono;
  Screen last, last_elsewhen;
  std::vector<ModelScreen> held = detail::held_screens(hours(12), last);
  // At another time every digit of the clock differs.
  const std::vector<ModelScreen> elsewhen = detail::held_screens(hours(3) + minutes(47) + seconds(59), last_elsewhen);
  ModelScreen end;
  end.screen = last;
  end.label = "the closing";
  held.push_back(end);
  for (std::size_t i = 0; i < held.size(); ++i) {
    const Screen& other = i < elsewhen.size() ? elsewhen[i].screen : last_elsewhen;
    held[i].clock.assign(Screen::rows * Screen::columns, false);
    for (int row = 1; row <= Screen::rows; ++row)
      for (int column = 1; column <= Screen::columns; ++column)
        held[i].clock[static_cast<std::size_t>((row - 1) * Screen::columns + column - 1)] =
            !(held[i].screen.at(row, column) == other.at(row, column));
    if (held[i].label.empty()) held[i].label = detail::describe(held[i], i);
  }
  return held;
}

}  // namespace zepmorl::testing
