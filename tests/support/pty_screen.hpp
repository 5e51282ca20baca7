#pragma once
// What the program on a pty should show, from the cell model: the show played
// on a recording device with the same bytes decoded as keys, and the libvterm screen
// compared with it cell by cell.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.hpp"
#include "console/cp437.hpp"
#include "console/key_decoder.hpp"
#include "harness/recording_device.hpp"
#include "show/show.hpp"
#include "support/pty_session.hpp"
#include "support/vterm_replay.hpp"

namespace zepmorl::testing {

// The show as the model plays it with these bytes typed ahead, run until the
// keys run out or the program ends.
struct ShowModel {
  std::vector<std::chrono::nanoseconds> pauses;  // the lengths asked for
  std::vector<Screen> at_pauses;                 // what stood during each
  Screen last;  // where it ended, or waits for a key
  int beeps = 0;
  bool input_ended = false;
  int status = -1;
};

inline std::unique_ptr<ShowModel> play_model(std::string_view typed) {
  auto model = std::make_unique<ShowModel>();
  KeyDecoder decoder;
  KeyQueue keys;
  harness::RecordingDevice device;
  // Handed on as they are decoded, as a show at a prompt takes them: no queue of keys fills up.
  const auto hand_on = [&] {
    for (Key key : keys) device.type_ahead(key);
    keys.clear();
  };
  for (char byte : typed) {
    decoder.feed(static_cast<std::uint8_t>(byte), keys);
    if (keys.size() >= 256) hand_on();
  }
  decoder.elapsed(KeyDecoder::escape_timeout, keys);
  hand_on();
  Console console(device);
  try {
    run_show(console);
  } catch (const ProgramEnd& end) {
    model->status = end.status;
  } catch (const InputEnded&) {
    model->input_ended = true;
  }
  model->pauses = device.pauses();
  model->at_pauses = device.held_at(harness::DeviceCall::Kind::pause);
  model->last = device.shown();
  model->beeps = device.count(harness::DeviceCall::Kind::beep);
  return model;
}

inline std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// One row of the terminal as UTF-8, trailing blanks dropped.
inline std::string row_text(const VtermReplay& term, int row, int from = 1, int to = 0) {
  if (to == 0) to = term.columns();
  std::string text;
  for (int column = from; column <= to; ++column) text += utf8(term.cell(row, column).ch);
  const auto end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

inline bool shows_blank(char32_t c) { return c == U' ' || c == U'\u00A0'; }

inline std::string describe(Rgb c) {
  std::ostringstream s;
  s << int(c.r) << ';' << int(c.g) << ';' << int(c.b);
  return s.str();
}

// The cells that differ from the model within rows x columns from the top
// left, as readable lines; cells for which skip is true are not compared.
inline std::vector<std::string> differences(const VtermReplay& term, const Screen& model, int rows = Screen::rows,
                                            int columns = Screen::columns,
                                            const std::function<bool(int, int)>& skip = nullptr) {
  std::vector<std::string> found;
  const auto differ = [&](int row, int column, const std::string& what) {
    found.push_back(std::to_string(row) + "," + std::to_string(column) + ": " + what);
  };
  for (int row = 1; row <= rows; ++row)
    for (int column = 1; column <= columns; ++column) {
      if (skip && skip(row, column)) continue;
      const VtermCell got = term.cell(row, column);
      const Cell& want = model.at(row, column);
      const bool blank = want.glyph == 0x00 || want.glyph == 0x20 || want.glyph == 0xFF;
      if (got.bg != model.color(want.bg)) differ(row, column, "bg " + describe(got.bg) + ", not " + describe(model.color(want.bg)));
      if (blank) {
        if (!shows_blank(got.ch)) differ(row, column, "'" + utf8(got.ch) + "', not blank");
        continue;
      }
      if (got.ch != cp437::to_unicode(want.glyph))
        differ(row, column, "'" + utf8(got.ch) + "', not '" + utf8(cp437::to_unicode(want.glyph)) + "'");
      else if (got.fg != model.color(want.fg))
        differ(row, column, "fg " + describe(got.fg) + ", not " + describe(model.color(want.fg)));
      else if (got.blink != want.blink)
        differ(row, column, want.blink ? "not blinking" : "blinking");
    }
  return found;
}

inline bool shows(const VtermReplay& term, const Screen& model, int rows = Screen::rows, int columns = Screen::columns,
                  const std::function<bool(int, int)>& skip = nullptr) {
  return differences(term, model, rows, columns, skip).empty();
}

inline ::testing::AssertionResult screen_matches(const VtermReplay& term, const Screen& model, int rows = Screen::rows,
                                                 int columns = Screen::columns,
                                                 const std::function<bool(int, int)>& skip = nullptr) {
  const auto found = differences(term, model, rows, columns, skip);
  if (found.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << found.size() << " cells differ from the model:";
  for (std::size_t i = 0; i < found.size() && i < 10; ++i) failure << "\n  " << found[i];
  failure << "\nthe terminal shows:";
  for (int row = 1; row <= rows; ++row) failure << "\n  |" << row_text(term, row, 1, columns);
  return failure;
}

// The clock on the channel bar reads the real time of day, not the model's.
inline bool clock_cell(int row, int column) { return row == 22 && column >= 73; }

// The terminal as the program left it: the modes it had before, and on the
// screen the cursor shown, autowrap on and the default colours, seen by what
// the next text written there does. Call last: the probe writes on the screen.
inline ::testing::AssertionResult given_back(PtySession& session) {
  const termios now = session.termios_now();
  if (!same_termios(now, session.termios_before()))
    return ::testing::AssertionFailure() << "termios " << describe(now) << ", before "
                                         << describe(session.termios_before());
  VtermReplay& term = session.screen();
  if (!term.cursor_visible()) return ::testing::AssertionFailure() << "the cursor is left hidden";
  term.feed("\x1b[1;" + std::to_string(term.columns()) + "HXY");
  const VtermCell wrapped = term.cell(2, 1);
  if (wrapped.ch != U'Y') return ::testing::AssertionFailure() << "autowrap is left off";
  if (wrapped.fg != VtermReplay::default_fg || wrapped.bg != VtermReplay::default_bg || wrapped.blink)
    return ::testing::AssertionFailure() << "colours left set: fg " << describe(wrapped.fg) << " bg "
                                         << describe(wrapped.bg) << (wrapped.blink ? " blinking" : "");
  return ::testing::AssertionSuccess();
}

}  // namespace zepmorl::testing
