/*
 * Plays the connection scene on a console whose output goes to a recording device, then checks
 * texts, colours, cursor and timing. A Connection runs both scenes inside its constructor, so a
 * test body finds the show already over and only reads what it left. The last screen comes from
 * the console itself; earlier ones are the frames the device held at each pause, indexed from 0,
 * so entry 8 is the ninth pause. Tests that index those frames first assert that there are 15.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "console/console.hpp"
#include "harness/recording_device.hpp"
#include "scenes/scenes.hpp"
#include "support/screen_text.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono;
using harness::RecordingDevice;
using Call = harness::DeviceCall::Kind;
using testing::row_of;

// 58 characters long, which decides how much of an older, longer line on row 2 it covers.
const std::string mailbox_prompt = "ZepMorl 1.43b PMS (B,K,I,L,N,PG,R,S,T,V,YD,YU,W,XR,?,@) =>";

struct Connection {
  Connection(const std::string& callsign, const std::string& name) {
    run_terminal_screen(console);
    run_scripted_connection(console, pause, callsign, name);
  }
  const Screen& screen() const { return console.screen(); }
  // The order of these members matters: the console is built on the device and the pause on the
  // console, and all three must exist before the constructor's body runs the scenes.
  RecordingDevice device;
  Console console{device};
  Pause pause{console};
};

// Checks only the rows listed, in whatever order they are given; a row left out may hold anything.
// Blanks at the end of a row do not count, so an empty row is expected as "".
void expect_rows(const Screen& screen, const std::vector<std::pair<int, std::string>>& rows) {
  for (const auto& [row, text] : rows) EXPECT_EQ(row_of(screen, row), text) << "row " << row;
}

TEST(ScriptedConnection, FinalScreenWithAShortCallsignAndName) {
  Connection show("pa3xyz", "Jan Jansen");
  expect_rows(show.screen(), {
                                 {1, "Er is geen Post voor je."},
                                 {2, mailbox_prompt},
                                 {3, "PA3XYZ TO QD3VTW ctl RR4v"},
                                 {5, "(1) CONNECTED to QD3VTW"},
                                 {6, "Moment, TNC Word Geladen...."},
                                 {7, "[ZEPM-143b-BFMH$]"},
                                 {8, ""},
                                 {9, "Hoi Jan Jansen,"},
                                 {10, ""},
                                 {11, "Welkom op mijn Pms te Hoxdam"},
                                 {12, ""},
                                 {13, "Er is geen Post voor je."},
                                 {14, ""},
                                 {15, mailbox_prompt},
                                 {16, ""},
                                 {17, "■ QD3VTW  ■         ■         ■         ■         ■         ■         ■        ■"},
                                 {18, "c qd3vtw"},
                                 {19, ""},
                             });
  const Screen& s = show.screen();
  EXPECT_EQ(s.at(1, 1).fg, 15);
  EXPECT_EQ(s.at(3, 1).fg, 15);
  EXPECT_EQ(s.at(5, 1).fg, 11);
  for (int row : {6, 7, 9, 11, 13, 15}) EXPECT_EQ(s.at(row, 1).fg, 10) << row;
  EXPECT_EQ(s.at(17, 3).bg, 1);
  EXPECT_EQ(s.at(17, 3).fg, 15);
  // The typed letters are white (15), so a scene that wrote "c qd3vtw" as one string would leave
  // 15 under this blank as well.
  EXPECT_EQ(s.at(18, 2).glyph, ' ');
  EXPECT_EQ(s.at(18, 2).fg, 7) << "column 2 of the typing line is never written";
  // The cursor rests under the mailbox prompt of row 15 and the pen is still green, although rows
  // 1 to 3 were written in white.
  EXPECT_EQ(s.cursor(), (Position{16, 1}));
  EXPECT_EQ(s.pen().fg, 10);
  EXPECT_EQ(s.pen().bg, 0);
  EXPECT_EQ(s.scrolls(), 0u);
  // row_of gives UTF-8, where this line character takes three bytes, so three bytes are one column
  // here.
  EXPECT_EQ(row_of(s, 4).substr(0, 3), "═");
  EXPECT_EQ(row_of(s, 22).substr(0, 14), "CONV> 1:QD3VTW");
}

// Short lines drawn over longer ones leave the tail standing. On row 2 "QD3VTW to
// PA3XYZ/MOBILE-PORTABLE-RELAY ctl I00^ pid F0 len=029" is 62 characters and the prompt covers 58,
// so "=029" stays in columns 59 to 62. On row 1 the greeting "Hoi Johannes Pieter van der Bergen,"
// is 35 characters; columns 1 to 29 no longer show it, and "ergen," stays in 30 to 35.
TEST(ScriptedConnection, LongCallsignAndNameLeaveTheirRemainders) {
  const std::string callsign = "pa3xyz/mobile-portable-relay";  // 28 characters
  const std::string name = "Johannes Pieter van der Bergen";  // 30 characters
  ASSERT_EQ(callsign.size(), 28u);
  ASSERT_EQ(name.size(), 30u);
  Connection show(callsign, name);
  expect_rows(show.screen(), {
                                 {1, "Er is geen Post voor je.     ergen,"},
                                 {2, mailbox_prompt + "=029"},
                                 {3, "PA3XYZ/MOBILE-PORTABLE-RELAY TO QD3VTW ctl RR4v"},
                                 {9, "Hoi Johannes Pieter van der Bergen,"},
                                 {5, "(1) CONNECTED to QD3VTW"},
                             });
  EXPECT_EQ(show.screen().at(2, 59).fg, 15);
  EXPECT_EQ(show.screen().scrolls(), 0u);
}

// With nothing entered, the blank that follows the callsign becomes the first character of the
// line, and the comma follows "Hoi " directly. Entry 8 is the pause after the SABM line.
TEST(ScriptedConnection, EmptyOperatorDataLeavesTheTextAroundIt) {
  Connection show("", "");
  const auto frames = show.device.held_at(Call::pause);
  ASSERT_EQ(frames.size(), 15u);
  EXPECT_EQ(row_of(frames[8], 1), " to QD3VTW ctl SABM+");
  expect_rows(show.screen(), {{3, " TO QD3VTW ctl RR4v"}, {9, "Hoi ,"}});
}

// What a person sees of a row: its text, the colour of its characters and the
// background of every cell; the foreground of a blank is not seen.
struct RowLook {
  int row;
  std::string text;
  int fg, bg;
};

// The background and blink are checked across the full width, past the end of the text too. For a
// row expected to be empty, the foreground in the RowLook is therefore never compared.
void expect_look(const Screen& screen, const RowLook& want) {
  SCOPED_TRACE("row " + std::to_string(want.row));
  EXPECT_EQ(row_of(screen, want.row), want.text);
  for (int column = 1; column <= Screen::columns; ++column) {
    const Cell& cell = screen.at(want.row, column);
    EXPECT_EQ(cell.bg, want.bg) << "column " << column;
    EXPECT_FALSE(cell.blink) << "column " << column;
    if (cell.glyph != ' ') {
      EXPECT_EQ(cell.fg, want.fg) << "column " << column;
    }
  }
}

// Compares each held screen with the one before it: rows listed for that pause must look as
// described, and the rest must be equal cell by cell. A stray write anywhere on the screen fails,
// even on a row that no step mentions.
TEST(ScriptedConnection, EveryRowAndItsColoursThroughThePauses) {
  const std::string status_bar = "■ QD3VTW  ■         ■         ■         ■         ■         ■         ■        ■";
  // The rows that change by each pause (the last entry: the screen the scene
  // ends on); every other row stays as the pause before showed it.
  const struct {
    // An index into the held frames, so 1 is the second pause and 15 the final screen. There is no
    // entry for 13: that pause follows a change of pen colour alone, and the whole screen must
    // equal that of 12.
    int pause;
    std::vector<RowLook> rows;
  } steps[] = {
      {1, {{18, "c", 15, 0}}},
      {2, {{18, "c q", 15, 0}}},
      {3, {{18, "c qd", 15, 0}}},
      {4, {{18, "c qd3", 15, 0}}},
      {5, {{18, "c qd3v", 15, 0}}},
      {6, {{18, "c qd3vt", 15, 0}}},
      {7, {{18, "c qd3vtw", 15, 0}}},
      {8, {{1, "PA3XYZ to QD3VTW ctl SABM+", 15, 0}, {17, status_bar, 15, 1}}},
      {9, {{2, "QD3VTW to PA3XYZ ctl UA-", 15, 0}, {5, "(1) CONNECTED to QD3VTW", 11, 0}}},
      {10,
       {{1, "QD3VTW to PA3XYZ ctl UA-", 15, 0},
        {2, "QD3VTW to PA3XYZ ctl I00^ pid F0 len=029", 15, 0},
        {3, "Moment, TNC Word Geladen....", 15, 0},
        {6, "Moment, TNC Word Geladen....", 10, 0}}},
      {11, {{1, "", 15, 0}, {2, "", 15, 0}, {3, "Welkom op mijn Pms te Hoxdam", 15, 0}}},
      {12,
       {{2, "Welkom op mijn Pms te Hoxdam", 15, 0},
        {3, "PA3XYZ TO QD3VTW ctl RR3v", 15, 0},
        {7, "[ZEPM-143b-BFMH$]", 10, 0},
        {9, "Hoi Jan,", 10, 0},
        {11, "Welkom op mijn Pms te Hoxdam", 10, 0}}},
      {14, {{1, "Er is geen Post voor je.", 15, 0}, {2, mailbox_prompt, 15, 0}, {3, "", 15, 0}}},
      {15, {{3, "PA3XYZ TO QD3VTW ctl RR4v", 15, 0}, {13, "Er is geen Post voor je.", 10, 0}, {15, mailbox_prompt, 10, 0}}},
  };
  Connection show("pa3xyz", "Jan");
  std::vector<Screen> screens = show.device.held_at(Call::pause);
  ASSERT_EQ(screens.size(), 15u);
  screens.push_back(show.screen());
  std::size_t next = 0;
  for (int pause = 1; pause < static_cast<int>(screens.size()); ++pause) {
    SCOPED_TRACE(pause < 15 ? "pause " + std::to_string(pause) : std::string("the end"));
    std::vector<bool> listed(Screen::rows + 1, false);
    // The steps are walked once, in ascending order of pause. An entry out of order would never
    // match and would hold back those after it, which the count after the loop reports.
    if (next < std::size(steps) && steps[next].pause == pause) {
      for (const RowLook& want : steps[next].rows) {
        expect_look(screens[pause], want);
        listed[want.row] = true;
      }
      ++next;
    }
    for (int row = 1; row <= Screen::rows; ++row) {
      if (listed[row]) continue;
      for (int column = 1; column <= Screen::columns; ++column) {
        // Whole cells are compared here, the colour of blanks included, which is stricter than
        // expect_look. The first changed cell ends the test, so one wrong row does not flood the
        // output.
        ASSERT_EQ(screens[pause].at(row, column), screens[pause - 1].at(row, column))
            << "row " << row << ", column " << column << " changed";
      }
    }
  }
  EXPECT_EQ(next, std::size(steps));
}

// Checks the number, the order and the exact length of the pauses. Each length is a count of
// passes times pass_duration, and the text beside it names what was drawn just before.
TEST(ScriptedConnection, PacedByFifteenPausesAtTheLinksPace) {
  Connection show("pa3xyz", "Jan");
  const struct {
    const char* after;
    long long passes;
  } paces[] = {
      {"the terminal screen", 300000},   {"c", 300000},
      {"q", 300000},                     {"d", 300000},
      {"3", 300000},                     {"v", 300000},
      {"t", 300000},                     {"w", 252000},
      {"the SABM", 400000},              {"the UA and CONNECTED", 952000},
      {"the first I frame", 952000},     {"the greeting", 1219882},
      {"the greeting in green", 952000}, {"the colour back to white", 952000},
      {"the mailbox prompt", 952000},
  };
  const auto pauses = show.device.pauses();
  ASSERT_EQ(pauses.size(), std::size(paces));
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    SCOPED_TRACE(paces[i].after);
    EXPECT_EQ(pauses[i], paces[i].passes * pass_duration);
  }
}

TEST(ScriptedConnection, WhatStandsOnScreenDuringThePauses) {
  Connection show("pa3xyz", "Jan");
  const auto at = show.device.held_at(Call::pause);
  ASSERT_EQ(at.size(), 15u);
  EXPECT_EQ(row_of(at[0], 18), "");
  EXPECT_EQ(row_of(at[1], 18), "c");
  EXPECT_EQ(row_of(at[7], 18), "c qd3vtw");
  // row_text holds one byte per cell, so cutting it before the conversion to UTF-8 takes 11
  // columns: a block, nine cells for the callsign and the next block.
  EXPECT_EQ(cp437::to_utf8(at[7].row_text(17).substr(0, 11)), "■         ■") << "the callsign comes after the last letter's pause";
  EXPECT_EQ(row_of(at[8], 1), "PA3XYZ to QD3VTW ctl SABM+");
  EXPECT_EQ(cp437::to_utf8(at[8].row_text(17).substr(0, 11)), "■ QD3VTW  ■");
  EXPECT_EQ(row_of(at[9], 2), "QD3VTW to PA3XYZ ctl UA-");
  EXPECT_EQ(row_of(at[9], 5), "(1) CONNECTED to QD3VTW");
  // The UA line moved up covers the longer SABM line completely.
  EXPECT_EQ(row_of(at[10], 1), "QD3VTW to PA3XYZ ctl UA-");
  EXPECT_EQ(row_of(at[10], 2), "QD3VTW to PA3XYZ ctl I00^ pid F0 len=029");
  EXPECT_EQ(row_of(at[10], 3), "Moment, TNC Word Geladen....");
  // The greeting is blanked again before anyone could see it.
  EXPECT_EQ(row_of(at[11], 1), "");
  EXPECT_EQ(row_of(at[11], 3), "Welkom op mijn Pms te Hoxdam");
  EXPECT_EQ(row_of(at[12], 3), "PA3XYZ TO QD3VTW ctl RR3v");
  EXPECT_EQ(row_of(at[14], 1), "Er is geen Post voor je.");
}

}  // namespace
}  // namespace zepmorl
