// The program with neither its input nor its output a terminal, as an SSH
// session without one (ssh -T) runs it: the visitor's own terminal stays in
// line mode, echoes what is typed where its cursor stands and sends it a line
// at a time. A pseudo-terminal in its cooked mode stands for that terminal,
// with pipes between it and the show.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness/show_texts.hpp"
#include "support/pty_screen.hpp"
#include "support/pty_session.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono_literals;
using harness::callsign_prompt;
using harness::credit_line;
using harness::name_prompt;
using harness::show_length;
using testing::PtySession;
using testing::row_text;
using testing::VtermReplay;

auto row_starts(int row, std::string text) {
  return [row, text](const VtermReplay& t) { return row_text(t, row).rfind(text, 0) == 0; };
}

int times_shown(const VtermReplay& t, const std::string& text) {
  int found = 0;
  for (int row = 1; row <= 25; ++row)
    for (auto at = row_text(t, row).find(text); at != std::string::npos; at = row_text(t, row).find(text, at + 1))
      ++found;
  return found;
}

TEST(WithoutATerminal, PlaysAsATerminalInLineModeShowsItAndALineEndsIt) {
  // Ended with the show, as ssh ends with its session.
  PtySession session({.command = {"bash", "-c", "set -o pipefail; " ZEPMORL_BINARY " < <(cat) | cat"}});
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return times_shown(t, "ZEP MORL") > 0; }, 10s))
      << session.output();
  // Typed during the title card: the terminal writes it over the card, the show
  // paints that over and answers its first prompt with it.
  session.type("pa3xyz\r");
  ASSERT_TRUE(session.wait_until(row_starts(17, name_prompt), 20s)) << session.output();
  EXPECT_EQ(row_text(session.screen(), 16), std::string(callsign_prompt) + " pa3xyz");
  EXPECT_EQ(times_shown(session.screen(), "pa3xyz"), 1) << "the answer stands once, where it was typed";

  session.type("Jan\r");
  const auto model = testing::play_model(harness::answers);
  EXPECT_TRUE(session.wait_until(
      [&](const VtermReplay& t) { return testing::shows(t, model->last, 25, 80, testing::clock_cell); },
      show_length + 30s))
      << "not the last screen of the show as the model plays it";
  EXPECT_TRUE(testing::screen_matches(session.screen(), model->last, 25, 80, testing::clock_cell));

  session.type("\r");
  const auto end = session.wait_exit(10s);
  ASSERT_TRUE(end) << "a line did not end the show";
  EXPECT_TRUE(end->exited && end->status == 0) << *end;
  EXPECT_EQ(row_text(session.screen(), 1), credit_line);
  for (int row = 2; row <= 25; ++row) EXPECT_EQ(row_text(session.screen(), row), "") << "row " << row;
}

}  // namespace
}  // namespace zepmorl
