#pragma once
// The whole show through a client whose own terminal is in line mode (ssh -T):
// it echoes what is typed and sends a line at a time. The show draws every
// answer once, where it was typed, paints over the echo, and a line ends it.
// With no terminal type sent, it draws in ASCII: the model's rows of ASCII
// alone are held against it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "harness/show_texts.hpp"
#include "support/pty_screen.hpp"
#include "support/pty_session.hpp"

namespace zepmorl::testing {

inline void play_in_line_mode(PtySession& session) {
  using namespace std::chrono_literals;
  using harness::callsign_prompt;
  using harness::credit_line;
  using harness::name_prompt;
  using harness::show_length;
  const auto row_starts = [](const VtermReplay& t, int row, const std::string& text) {
    return row_text(t, row).rfind(text, 0) == 0;
  };
  static const auto model = play_model("pa3xyz\rJan\r");
  const Screen& last = model->last;
  ASSERT_TRUE(session.wait_until([&](const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }, 20s))
      << session.output();
  session.type("pa3xyz\r");
  ASSERT_TRUE(session.wait_until([&](const VtermReplay& t) { return row_starts(t, 17, name_prompt); }, 10s))
      << session.output();
  EXPECT_EQ(row_text(session.screen(), 16), std::string(callsign_prompt) + " pa3xyz");
  EXPECT_EQ(row_text(session.screen(), 18), "");
  session.type("Jan\r");
  const auto ascii_row = [&](int row) {
    const std::string text = last.row_text(row);
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  };
  const auto model_row = [&](int row) {
    std::string text = last.row_text(row);
    // The model's clock is not this one.
    if (row == 22) text.resize(72);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  };
  const auto shown_row = [](const VtermReplay& t, int row) { return row == 22 ? row_text(t, row, 1, 72) : row_text(t, row); };
  const auto all_shown = [&](const VtermReplay& t) {
    for (int row = 1; row <= 25; ++row)
      if (ascii_row(row) && shown_row(t, row) != model_row(row)) return false;
    return true;
  };
  EXPECT_TRUE(session.wait_until(all_shown, show_length + 30s)) << session.output();
  for (int row = 1; row <= 25; ++row)
    if (ascii_row(row)) {
      EXPECT_EQ(shown_row(session.screen(), row), model_row(row)) << "row " << row;
    }
  session.type("\r");
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_text(t, 1) == credit_line; }, 10s));
  const auto end = session.wait_exit(10s);
  ASSERT_TRUE(end) << "the client is still running after the show";
  EXPECT_TRUE(end->exited && end->status == 0) << *end;
  for (int row = 2; row <= 25; ++row) EXPECT_EQ(row_text(session.screen(), row), "") << "row " << row;
}

}  // namespace zepmorl::testing
