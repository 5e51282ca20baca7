/*
 * Draws the terminal screen over a leftover prompt line, at a time of day set on the device, and
 * checks its text, its colour pairs and the state left for the connection. The fixture sets the
 * clock before drawing, because the time becomes part of row 22. A separate test without the
 * fixture draws it just before midnight.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "console/console.hpp"
#include "harness/recording_device.hpp"
#include "scenes/scenes.hpp"
#include "support/screen_text.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono;
using harness::RecordingDevice;
using testing::row_of;

struct TerminalScreen : ::testing::Test {
  void SetUp() override {
    // The fraction matters: 09:05:07.6 must show as 09:05:08, not with its milliseconds cut off.
    device.set_time_of_day(hours(9) + minutes(5) + seconds(7) + milliseconds(600));
    // Whatever the prompts left behind goes.
    console.set_mode(9);
    console.set_colors(14, 0);
    console.write_line("ZEPMORL.CFG is Damaged! Please Enter Your Callsign: pa3xyz");
    run_terminal_screen(console);
  }
  const Screen& screen() const { return console.screen(); }
  // The colour pair of every cell in the columns given.
  void expect_pair(int row, int first, int last, int fg, int bg, bool blink = false) const {
    for (int c = first; c <= last; ++c) {
      const Cell& cell = screen().at(row, c);
      EXPECT_EQ(cell.fg, fg) << row << "," << c;
      EXPECT_EQ(cell.bg, bg) << row << "," << c;
      EXPECT_EQ(cell.blink, blink) << row << "," << c;
    }
  }
  RecordingDevice device;
  Console console{device};
};

TEST_F(TerminalScreen, RowsAsTheOperatorSeesThem) {
  EXPECT_EQ(screen().mode(), 0);
  EXPECT_EQ(row_of(screen(), 4), "════════════════════════════════════════════════════════════════════════════════");
  // The blocks stand ten columns apart from 1 to 71; the last gap is one shorter, so that the
  // ninth block lands on column 80.
  EXPECT_EQ(row_of(screen(), 17),
            "■         ■         ■         ■         ■         ■         ■         ■        ■");
  EXPECT_EQ(row_of(screen(), 22),
            "CONV> 1:QD3VTW                 -00-  ZEP MORL 1.43b   >MAIL<            09:05:08");
  EXPECT_EQ(row_of(screen(), 23), "          Fr:0864                         Us:70960  Ok:215504");
  for (int row : {1, 2, 3, 5, 10, 16, 18, 19, 20, 21, 24, 25}) {
    EXPECT_EQ(row_of(screen(), row), "") << "row " << row;
    // Blank text could still hide a coloured background or a changed pen colour, so the cells are
    // checked too.
    expect_pair(row, 1, 80, 7, 0);
  }
}

TEST_F(TerminalScreen, ColourPairsFromEdgeToEdge) {
  expect_pair(4, 1, 80, 15, 1);
  expect_pair(17, 1, 80, 15, 1);
  expect_pair(23, 1, 80, 15, 1);
  expect_pair(22, 1, 54, 15, 2);
  expect_pair(22, 55, 60, 15, 2, true);  // >MAIL< blinks
  expect_pair(22, 61, 80, 15, 2);
  // The number 2 is looked up in the palette here, to pin down the green actually seen.
  EXPECT_EQ(screen().color(screen().at(22, 1).bg), (Rgb{0x00, 0xAA, 0x00}));
}

TEST_F(TerminalScreen, LeavesTheStateTheConnectionStartsFrom) {
  EXPECT_EQ(screen().cursor(), (Position{23, 1}));
  EXPECT_EQ(screen().pen().fg, 15);
  EXPECT_EQ(screen().pen().bg, 0);
  EXPECT_FALSE(screen().pen().blink);
  EXPECT_FALSE(screen().cursor_visible());
  EXPECT_EQ(screen().scrolls(), 0u);
}

TEST(TerminalScreenClock, TheSecondBeforeMidnightShowsAsMidnight) {
  RecordingDevice device;
  // The round-up has to carry through seconds, minutes and hours and wrap to 00, never showing
  // 24:00:00 or 23:59:60.
  device.set_time_of_day(hours(23) + minutes(59) + seconds(59) + milliseconds(800));
  Console console(device);
  run_terminal_screen(console);
  // Offset 72 is column 73, where the eight characters of the clock begin; they end at column 80.
  EXPECT_EQ(cp437::to_utf8(console.screen().row_text(22).substr(72)), "00:00:00");
  EXPECT_EQ(row_of(console.screen(), 23), "          Fr:0864                         Us:70960  Ok:215504");
}

}  // namespace
}  // namespace zepmorl
