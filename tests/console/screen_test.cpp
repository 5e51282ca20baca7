/*
 * Checks the Screen model of 25 rows by 80 columns: first how text wraps and scrolls and how
 * colours and modes act, then how a screen tells a device what has to be redrawn. The first tests
 * write and read the cells, cursor and palette back. The later ones call mark_shown to set a
 * starting point, change the screen, and read which cells are marked, how far it scrolled and what
 * it hashes to. Marks and scroll distance count from the last mark_shown, so the order of that
 * call and the changes decides what is expected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "console/screen.hpp"
#include "support/screen_text.hpp"

namespace zepmorl {
namespace {

using testing::row_of;
using testing::spaces;

// Writes one glyph in the current colours and leaves the cursor behind it. Tests that compare
// cursors have to move it back afterwards.
void put_at(Screen& s, int row, int column, std::uint8_t glyph) {
  s.move_cursor(row, column);
  s.put(glyph);
}

// Marks every row with its number so moved rows can be told apart.
void number_rows(Screen& s) {
  // Row 25 is numbered too, so that a scroll that wrongly took it along would show. The cursor
  // ends behind "row25", so callers move it before they write.
  for (int r = 1; r <= Screen::rows; ++r) {
    s.move_cursor(r, 1);
    s.write_text("row" + std::to_string(r));
  }
}

// A drawing action on a fresh screen and what it must leave. Only the rows listed are compared.
struct WriteCase {
  const char* name;
  std::function<void(Screen&)> act;
  std::vector<std::pair<int, std::string>> rows;  // row, its text as seen
  Position cursor;
  // Counted separately because a scroll of blank rows can't be told from the text alone.
  unsigned long scrolls = 0;
};

// A text that does not fit the rest of its row starts on the next one, unless it already starts in
// column 1, where it runs on over the rows. From column 71 ten columns are left: ten characters
// stay, eleven move down together.
TEST(ScreenWriteRules, WrapAndScrollAsWritten) {
  // At column 3 only 78 columns are left, so these 80 characters go to row 4, fill it, and
  // write_line's end puts the cursor on row 5.
  const std::string eighty(80, 'x');
  // Cursor column 81 stands for a filled row whose wrap is pending; a line end then uses up that
  // wrap and does not add a second row. Texts such as "last4" and "foot5" are what remains when
  // four letters are written over "row24" and "row25". From row 25 a line end goes to row 24, not
  // to a row below.
  const std::vector<WriteCase> cases = {
      {"a text longer than the rest of the row ends the line first",
       [&](Screen& s) { s.move_cursor(3, 3); s.write_line(eighty); },
       {{3, ""}, {4, eighty}, {5, ""}}, {5, 1}},
      {"at column 1 a long text is not preceded by a line end",
       [](Screen& s) { s.move_cursor(5, 1); s.write_text(std::string(100, 'y')); },
       {{4, ""}, {5, std::string(80, 'y')}, {6, std::string(20, 'y')}}, {6, 21}},
      {"a text that just fits stays on its row",
       [](Screen& s) { s.move_cursor(7, 71); s.write_text("0123456789"); },
       {{7, spaces(70) + "0123456789"}, {8, ""}}, {7, 81}},
      {"a text one longer than the rest of the row goes whole to the next",
       [](Screen& s) { s.move_cursor(7, 71); s.write_text("0123456789A"); },
       {{7, ""}, {8, "0123456789A"}}, {8, 12}},
      {"the wrap after column 80 waits for the next character",
       [](Screen& s) { s.move_cursor(7, 71); s.write_text("0123456789"); s.write_text("z"); },
       {{7, spaces(70) + "0123456789"}, {8, "z"}}, {8, 2}},
      {"write_line ending in column 80 takes one line end, not two",
       [](Screen& s) { s.move_cursor(7, 71); s.write_line("0123456789"); s.write_text("n"); },
       {{7, spaces(70) + "0123456789"}, {8, "n"}}, {8, 2}},
      {"an empty write_line only moves to the next row",
       [](Screen& s) { s.move_cursor(2, 9); s.write_line(""); },
       {{2, ""}, {3, ""}}, {3, 1}},
      {"a line end on row 24 scrolls rows 1-24 and keeps row 25",
       [](Screen& s) { number_rows(s); s.move_cursor(24, 1); s.write_line("last"); },
       {{1, "row2"}, {23, "last4"}, {24, ""}, {25, "row25"}}, {24, 1}, 1},
      {"a line end on row 25 scrolls rows 1-24 and leaves row 25 alone",
       [](Screen& s) { number_rows(s); s.move_cursor(25, 1); s.write_line("foot"); },
       {{1, "row2"}, {23, "row24"}, {24, ""}, {25, "foot5"}}, {24, 1}, 1},
      {"a wrap on row 24 scrolls and continues on row 24",
       [](Screen& s) { s.move_cursor(24, 75); s.write_text("abcdef"); s.write_text("g"); },
       {{23, spaces(74) + "abcdef"}, {24, "g"}}, {24, 2}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    c.act(s);
    for (const auto& [row, text] : c.rows) EXPECT_EQ(row_of(s, row), text) << "row " << row;
    EXPECT_EQ(s.cursor(), c.cursor);
    EXPECT_EQ(s.scrolls(), c.scrolls);
  }
}

// Only the row that comes in takes the pen's background. Row 25 does not take part in the scroll
// and keeps its 0, although the pen was blue by then.
TEST(ScreenWriteRules, ScrollBlanksRow24InTheCurrentBackground) {
  Screen s;
  s.set_colors(15, 1);
  s.move_cursor(24, 1);
  s.write_line("x");
  for (int c = 1; c <= Screen::columns; ++c) {
    EXPECT_EQ(s.at(24, c).glyph, ' ');
    EXPECT_EQ(s.at(24, c).bg, 1);
  }
  EXPECT_EQ(s.at(25, 1).bg, 0);
}

TEST(ScreenColors, TextModeAttributes) {
  Screen s;
  s.set_colors(31, 10);  // blinking bright white; background 10 shows as 2
  s.write_text("a");
  s.set_colors(14);      // one number: the background stays
  s.write_text("b");
  // Foreground 31 is 16 + 15: the 16 makes it blink and 15 is the colour stored. The second cell
  // shows that a foreground below 16 ends the blinking.
  EXPECT_EQ(s.at(1, 1), (Cell{'a', 15, 2, true}));
  EXPECT_EQ(s.at(1, 2), (Cell{'b', 14, 2, false}));
  EXPECT_EQ(s.color(6), (Rgb{0xAA, 0x55, 0x00})) << "brown, not dark yellow";
}

TEST(ScreenColors, TextModeForegroundsFrom16Blink) {
  // 16 is the first blinking one: black that blinks, as the host's attribute byte has it.
  const struct {
    int fg;
    std::uint8_t shown;
    bool blink;
  } cases[] = {{0, 0, false}, {15, 15, false}, {16, 0, true}, {17, 1, true}, {31, 15, true}};
  // From 16 on the stored colour is the number less 16, with blink set: 17 gives colour 1
  // blinking.
  for (const auto& c : cases) {
    SCOPED_TRACE("foreground " + std::to_string(c.fg));
    Screen s;
    s.set_colors(c.fg, 1);
    s.write_text("x");
    EXPECT_EQ(s.at(1, 1), (Cell{'x', c.shown, 1, c.blink}));
  }
}

// In mode 9 the background belongs to the palette and not to the cell, so a new one also shows
// behind text written earlier, while each cell keeps the foreground it was written in. That is why
// backgrounds are compared through color() and not by the index in the cell.
TEST(ScreenColors, GraphicsModeBackgroundRecoloursTheWholeScreen) {
  Screen s;
  s.set_mode(9);
  EXPECT_EQ(s.pen().fg, 15);
  s.write_text("old");
  s.set_colors(10, 4);
  s.write_text("new");
  // Column 1 was written before the change, column 4 after it, and column 80 not at all.
  for (int c : {1, 4, 80}) EXPECT_EQ(s.color(s.at(1, c).bg), (Rgb{0xAA, 0, 0})) << "column " << c;
  EXPECT_EQ(s.color(s.at(25, 80).bg), (Rgb{0xAA, 0, 0}));
  EXPECT_EQ(s.at(1, 1).fg, 15);
  EXPECT_EQ(s.at(1, 4).fg, 10);
  s.set_colors(14, 0);
  EXPECT_EQ(s.color(s.at(1, 1).bg), (Rgb{0, 0, 0}));
  s.set_colors(1, 0x3F);  // all six EGA bits: bright white
  EXPECT_EQ(s.color(s.at(1, 1).bg), (Rgb{0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(s.at(1, 4).blink);
  // Each EGA bit alone: primary blue, green, red, then the secondary ones.
  const struct {
    int ega;
    Rgb shown;
  } bits[] = {{0x01, {0, 0, 0xAA}}, {0x02, {0, 0xAA, 0}}, {0x04, {0xAA, 0, 0}},
              {0x08, {0, 0, 0x55}}, {0x10, {0, 0x55, 0}}, {0x20, {0x55, 0, 0}}};
  // The two bits of one primary add up, 0xAA + 0x55 = 0xFF, which is how 0x3F with all six set
  // gives full white.
  for (const auto& bit : bits) {
    SCOPED_TRACE("EGA " + std::to_string(bit.ega));
    s.set_colors(1, bit.ega);
    EXPECT_EQ(s.color(s.at(1, 1).bg), bit.shown);
  }
}

TEST(ScreenModes, SetModeResetsScreenPaletteColoursAndCursor) {
  EXPECT_FALSE(Screen().cursor_visible()) << "no cursor shows before a program asks for one";
  // Both modes are set from a mode 9 screen with text, a changed palette and a moved cursor, so
  // setting the mode already in use must reset as much as changing it.
  for (int mode : {0, 9}) {
    SCOPED_TRACE(mode);
    Screen s;
    s.set_mode(9);
    s.set_colors(12, 4);
    // The four letters from column 77 end exactly in column 80 of row 25, so the mode set must
    // also drop a pending wrap.
    for (const Position at : {Position{1, 1}, Position{10, 10}, Position{25, 77}}) {
      s.move_cursor(at.row, at.column);
      s.write_text("gone");
    }
    s.set_mode(mode);
    EXPECT_EQ(s.mode(), mode);
    for (const int row : {1, 10, 25}) {
      EXPECT_EQ(row_of(s, row), "") << "row " << row;
    }
    // Looked up through the palette, because a cell with background 0 would still show red if the
    // palette had not been reset.
    EXPECT_EQ(s.color(s.at(10, 10).bg), (Rgb{0, 0, 0}));
    EXPECT_EQ(s.cursor(), (Position{1, 1}));
    // The pen's default foreground depends on the mode: 7 in text mode, 15 in mode 9.
    EXPECT_EQ(s.pen().fg, mode == 0 ? 7 : 15);
    EXPECT_EQ(s.pen().bg, 0);
  }
}

TEST(ScreenModes, ClearScreenUsesTheCurrentBackground) {
  Screen s;
  s.write_text("text");
  s.set_colors(15, 1);
  s.move_cursor(9, 9);
  // Unlike a scroll, clearing takes in row 25, and it moves the cursor to the top left.
  s.clear_screen();
  EXPECT_EQ(row_of(s, 1), "");
  EXPECT_EQ(s.at(25, 80).bg, 1);
  EXPECT_EQ(s.cursor(), (Position{1, 1}));
}

}  // namespace
}  // namespace zepmorl

// A device skips a present when the count of changes is as it was: every way
// to change what shows must move it.
TEST(ScreenChanges, EveryChangeToWhatShowsMovesTheCount) {
  // Each change is made alone on a new screen, so none can hide behind another. Marking the
  // display as written over alters no cell of the screen, yet it must count, or the device would
  // skip the repaint.
  const std::vector<std::pair<const char*, std::function<void(zepmorl::Screen&)>>> changes = {
      {"mode", [](zepmorl::Screen& s) { s.set_mode(9); }},
      {"cursor", [](zepmorl::Screen& s) { s.move_cursor(5, 7); }},
      {"past a row's end", [](zepmorl::Screen& s) { s.move_past_row_end(3); }},
      {"text", [](zepmorl::Screen& s) { s.write_text("a"); }},
      {"line", [](zepmorl::Screen& s) { s.write_line("a"); }},
      {"one glyph", [](zepmorl::Screen& s) { s.put('x'); }},
      {"line end", [](zepmorl::Screen& s) { s.line_end(); }},
      {"clear", [](zepmorl::Screen& s) { s.clear_screen(); }},
      {"cursor shown", [](zepmorl::Screen& s) { s.set_cursor_visible(true); }},
      {"written over", [](zepmorl::Screen& s) { s.mark_written_over(); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    zepmorl::Screen screen;
    const auto before = screen.changes();
    change(screen);
    EXPECT_GT(screen.changes(), before);
  }
  // The hard case for a count: the rows are blank and the cursor goes from {24, 1} to {24, 1}, so
  // nothing but the scroll itself has happened.
  SCOPED_TRACE("a line end that scrolls");
  zepmorl::Screen screen;
  screen.move_cursor(24, 1);
  const auto before = screen.changes();
  screen.line_end();
  EXPECT_GT(screen.changes(), before);
}

namespace zepmorl {
namespace {

// The cells marked, as "row,column" strings, in one reading of the marks.
std::vector<std::string> marked(const CellMarks& marks) {
  // Collected row by row and by column within a row, so the expected lists below have to be in
  // that order.
  std::vector<std::string> cells;
  for (int row = 1; row <= Screen::rows; ++row)
    for (int column = 1; column <= Screen::columns; ++column)
      if (marks.test(row, column)) cells.push_back(std::to_string(row) + "," + std::to_string(column));
  return cells;
}

// A device that keeps no copy of what it shows repaints only what the marks
// name: every cell that looks different must be marked, in both readings.
TEST(ScreenMarks, NameEveryCellThatLooksDifferentSinceShown) {
  // in_place is for a device that leaves its picture where it is; after_scroll is for one that
  // first moves its rows up by the scrolled distance and then repaints.
  struct Case {
    const char* name;
    std::function<void(Screen&)> act;
    std::vector<std::string> in_place, after_scroll;
    int scrolled = 0;
    // Runs before mark_shown, so what it writes belongs to the screen already shown and is not
    // marked.
    std::function<void(Screen&)> before_shown = [](Screen&) {};
  };
  // The reading after a scroll marks rows whole.
  const auto rows = [](std::initializer_list<int> marked_rows) {
    std::vector<std::string> cells;
    for (const int row : marked_rows)
      for (int column = 1; column <= 80; ++column) cells.push_back(std::to_string(row) + "," + std::to_string(column));
    return cells;
  };
  const std::vector<std::string> row24 = rows({24});
  // Each case starts with an 'a' shown at row 2, column 1. After one scroll it stands in row 1, so
  // in place both cells differ, while a device that moved its rows needs only row 24. A mark moves
  // with its glyph: 'q' put at 10,2 and scrolled once is marked at 9,2, and 10,2 stays marked too,
  // though blank again. Marks may name a cell that looks as it did, as with one written and
  // written back.
  const std::vector<Case> cases = {
      {"nothing written", [](Screen&) {}, {}, {}},
      {"a glyph", [](Screen& s) { s.move_cursor(3, 70); s.put('x'); }, {"3,70"}, rows({3})},
      {"the same glyph in the same colours", [](Screen& s) { s.move_cursor(2, 1); s.put('a'); }, {}, {}},
      {"a blank in another foreground looks the same",
       [](Screen& s) { s.set_colors(4, 0); s.move_cursor(5, 5); s.put(' '); }, {}, {}},
      {"a blank in another background does not",
       [](Screen& s) { s.set_colors(7, 1); s.move_cursor(5, 5); s.put(0xFF); }, {"5,5"}, rows({5})},
      {"written and written back still marked", [](Screen& s) { s.move_cursor(2, 1); s.put('b'); s.move_cursor(2, 1); s.put('a'); },
       {"2,1"}, rows({2})},
      {"a scroll: in place each cell that took another look; moved, the row that came in",
       [](Screen& s) { s.move_cursor(24, 1); s.line_end(); }, {"1,1", "2,1"}, row24, 1},
      {"a glyph after a scroll is marked where it now stands",
       [](Screen& s) { s.move_cursor(24, 1); s.line_end(); s.move_cursor(10, 2); s.put('q'); },
       {"1,1", "2,1", "10,2"}, rows({10, 24}), 1},
      {"glyphs before a scroll move up with their rows, either side of the 64th column and to the top row",
       [](Screen& s) { put_at(s, 10, 2, 'q'), put_at(s, 10, 70, 'q'), put_at(s, 2, 5, 'q'), s.move_cursor(24, 1), s.line_end(); },
       {"1,1", "1,5", "2,1", "2,5", "9,2", "9,70", "10,2", "10,70"}, rows({1, 9, 24}), 1},
      {"the status row's marks stay on it through a scroll",
       [](Screen& s) { put_at(s, 25, 3, 'q'), s.move_cursor(24, 1), s.line_end(); }, {"1,1", "2,1", "25,3"}, rows({24, 25}), 1},
      {"a scroll blanks the view's bottom row: in place its cells that had text, and the row 25 stays out",
       [](Screen& s) { s.move_cursor(24, 1); s.line_end(); },
       {"1,1", "2,1", "22,80", "23,1", "23,80", "24,1", "24,80"}, row24, 1,
       [](Screen& s) { put_at(s, 23, 80, 'x'), put_at(s, 24, 1, 'y'), put_at(s, 24, 80, 'z'), put_at(s, 25, 40, 'w'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen;
    screen.move_cursor(2, 1);
    screen.put('a');
    c.before_shown(screen);
    // Sets the starting point; the writes above must come first or they would appear among the
    // marks.
    screen.mark_shown();
    const std::uint64_t shown = screen.shown_hash();
    EXPECT_EQ(shown, screen.content_hash());
    c.act(screen);
    EXPECT_EQ(marked(screen.changed_in_place()), c.in_place);
    EXPECT_EQ(marked(screen.changed_after_scroll()), c.after_scroll);
    EXPECT_EQ(screen.scrolled_since_shown(), c.scrolled);
    EXPECT_EQ(screen.shown_hash(), shown) << "the shown screen's hash holds until the next show";
    // Showing again must clear the marks and the scroll distance, or the next present would repeat
    // old work.
    screen.mark_shown();
    EXPECT_EQ(marked(screen.changed_in_place()), std::vector<std::string>{});
    EXPECT_EQ(screen.scrolled_since_shown(), 0);
  }
}

// Two screens a device draws alike: everything it reads is equal, whatever
// their counts of changes say; one thing it reads different, and they are not.
TEST(ScreenMarks, ScreensDrawAlikeWhenAllADeviceReadsIsEqual) {
  // alike says whether the changed screen may still stand in for the untouched one.
  struct Case {
    const char* name;
    std::function<void(Screen&)> act;
    bool alike;
  };
  // Hides the function of the same name above within this test.
  const auto put_at = [](Screen& s, int row, int column, std::uint8_t glyph) {
    s.move_cursor(row, column);
    s.put(glyph);
  };
  // The cases put the cursor back to 1,1 where it is not the thing tested, so that it can't be the
  // reason for a difference. In the first one the cell was marked already, so writing it twice
  // adds no mark. In the last the cells end up equal too, but mark_shown has cleared the mark of
  // column 6 and the shown picture had an 'x'.
  const Case cases[] = {
      {"written and written back: only the counts differ",
       [&](Screen& s) { put_at(s, 5, 5, 'x'), put_at(s, 5, 5, 'q'), s.move_cursor(1, 1); }, true},
      {"a glyph", [&](Screen& s) { put_at(s, 3, 3, 'x'), s.move_cursor(1, 1), s.mark_shown(); }, false},
      {"the cursor elsewhere", [](Screen& s) { s.move_cursor(2, 1); }, false},
      {"the cursor shown", [](Screen& s) { s.set_cursor_visible(true); }, false},
      {"written and written back on another row: a mark", [&](Screen& s) { put_at(s, 7, 7, 'x'), put_at(s, 7, 7, ' '), s.move_cursor(1, 1); },
       false},
      {"blank rows scrolled: the same cells, moved", [](Screen& s) { s.move_cursor(24, 1), s.line_end(), s.move_cursor(1, 1); }, false},
      {"the display written over", [](Screen& s) { s.mark_written_over(); }, false},
      {"another glyph where both were written since shown",
       [&](Screen& s) { put_at(s, 5, 5, 'y'), s.move_cursor(1, 1); }, false},
      {"a mark more on a row both wrote", [&](Screen& s) { put_at(s, 5, 7, 'x'), put_at(s, 5, 7, ' '), s.move_cursor(1, 1); },
       false},
      {"shown with a glyph since taken back, the mark cleared",
       [&](Screen& s) {
         put_at(s, 5, 5, 'x'), s.mark_shown(), put_at(s, 5, 5, 'q'), s.move_cursor(1, 1);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen a, b;
    // Both screens start from the same shown state, so whatever differs later comes from the case.
    a.mark_shown();
    b.mark_shown();
    // Both wrote this cell since shown; the cases start from here.
    for (Screen* s : {&a, &b}) put_at(*s, 5, 6, 'q'), put_at(*s, 5, 5, 'q'), s->move_cursor(1, 1);
    EXPECT_TRUE(a.draws_as(b));
    c.act(b);
    // Asked both ways round, since the answer must not depend on which screen does the comparing.
    EXPECT_EQ(b.draws_as(a), c.alike);
    EXPECT_EQ(a.draws_as(b), c.alike);
  }
}

TEST(ScreenMarks, APaletteChangeMarksEveryCellAndScrollsAreCountedToTheView) {
  // Changing the background in mode 9 writes no cell, yet all 25 * 80 = 2000 of them look
  // different and have to be marked.
  Screen screen;
  screen.set_mode(9);
  screen.mark_shown();
  const auto before = screen.changes();
  screen.set_colors(15, 1);
  EXPECT_GT(screen.changes(), before) << "the whole screen's background changed";
  EXPECT_EQ(marked(screen.changed_in_place()).size(), 2000u);
  EXPECT_EQ(marked(screen.changed_after_scroll()).size(), 2000u);
  screen.mark_shown();
  screen.set_colors(15, 1);
  EXPECT_EQ(marked(screen.changed_in_place()).size(), 0u) << "the same background again changes nothing";
  screen.set_mode(9);
  EXPECT_EQ(marked(screen.changed_in_place()).size(), 2000u) << "a mode set takes the blue background back to black";
  screen.mark_shown();
  // The pen's foreground changes with the mode, but blank cells don't show it, so there is nothing
  // to repaint.
  screen.set_mode(0);
  EXPECT_EQ(marked(screen.changed_in_place()).size(), 0u) << "blank on black in either mode";

  // Starting on row 24 makes each of the 30 line ends scroll; from row 1 the first 23 would only
  // move the cursor and 7 would scroll. The distance stops at the height of the view, since by
  // then no shown row is left to move.
  screen.move_cursor(24, 1);
  for (int i = 0; i < 30; ++i) screen.line_end();
  EXPECT_EQ(screen.scrolled_since_shown(), Screen::text_view_rows) << "more lines than the view holds";
}

// What a device reads of the marks besides one cell: the next marked column
// of a row in a range, and how many of a row's first columns are marked, each
// as the cells one by one say, either side of the 64th column.
TEST(ScreenMarks, NextAndCountAgreeWithTheCellsOneByOne) {
  struct Case {
    const char* name;
    std::vector<int> columns;  // marked in the row; {0}: the whole row
  };
  for (const Case& c : {Case{"none", {}}, Case{"the first and the last", {1, 80}},
                        Case{"either side of the 64th", {63, 64, 65, 66}}, Case{"the 65th only", {65}},
                        Case{"the 64th only", {64}}, Case{"past the 64th", {70, 79}}, Case{"the whole row", {0}}}) {
    SCOPED_TRACE(c.name);
    // The first, a middle and the last row, so that an offset error at either end of the marks
    // would show.
    for (const int row : {1, 13, 25}) {
      SCOPED_TRACE(row);
      CellMarks marks;
      for (const int column : c.columns) {
        if (column == 0) marks.set_row(row);
        else marks.set(row, column);
      }
      // test() is checked against the list first, because next() and count() are then compared
      // with what it says.
      for (int column = 1; column <= 80; ++column) {
        const bool set = c.columns == std::vector<int>{0} ||
                         std::find(c.columns.begin(), c.columns.end(), column) != c.columns.end();
        ASSERT_EQ(marks.test(row, column), set) << "column " << column;
      }
      // next() gives 0 when the range holds no mark, which can't be mistaken for a column as those
      // start at 1. Ranges with from beyond last, up to from = 81, are empty and must give 0 as
      // well. With columns 63 to 66 marked, next(row, 65, 80) is 65 and next(row, 67, 80) is 0.
      for (int last = 1; last <= 80; ++last)
        for (int from = 1; from <= 81; ++from) {
          int want = 0;
          for (int column = from; column <= last && want == 0; ++column)
            if (marks.test(row, column)) want = column;
          ASSERT_EQ(marks.next(row, from, last), want) << "from " << from << " to " << last;
        }
      int want = 0;
      // Keeps a running total while the range grows by one column, starting at no columns with a
      // count of 0. With columns 63 to 66 marked, the count is 2 at 64 columns and 4 from 66 on.
      for (int columns = 0; columns <= 80; ++columns) {
        if (columns > 0 && marks.test(row, columns)) ++want;
        ASSERT_EQ(marks.count(row, columns), want) << columns << " columns";
      }
      // A mark in one row must not turn up in another.
      for (const int other : {1, 13, 25})
        if (other != row) {
          EXPECT_EQ(marks.next(other, 1, 80), 0) << "row " << other;
          EXPECT_EQ(marks.count(other, 80), 0) << "row " << other;
        }
    }
  }
}

// A device trusts the marks only for the screen it showed, known by its hash:
// a screen that differs in one cell's glyph, colours or blink, or in one
// palette entry, must never hash as the one shown.
TEST(ScreenMarks, TheHashTellsEveryCellAndColourApart) {
  const Screen base;
  const std::uint64_t hash = base.content_hash();
  // A copy must hash the same, or the differences found below would prove nothing.
  EXPECT_EQ(Screen(base).content_hash(), hash);
  struct Case {
    const char* name;
    int fg, bg;
    std::uint8_t glyph;
  };
  // The untouched cells are blanks in colour 7 on 0, so each case changes one property only; 16 +
  // 7 is the same foreground with blink.
  for (const Case& c : {Case{"a glyph", 7, 0, 'x'}, Case{"a blank's background", 7, 1, ' '},
                        Case{"a blank's blink", 16 + 7, 0, ' '}}) {
    SCOPED_TRACE(c.name);
    for (int row = 1; row <= Screen::rows; ++row)
      for (int column = 1; column <= Screen::columns; ++column) {
        // A fresh copy for each cell, so exactly one differs from the base and its position must
        // count in the hash.
        Screen changed = base;
        changed.set_colors(c.fg, c.bg);
        put_at(changed, row, column, c.glyph);
        ASSERT_NE(changed.content_hash(), hash) << "at " << row << ',' << column;
      }
  }
  Screen graphics;
  graphics.set_mode(9);
  std::set<std::uint64_t> hashes;
  // No cell is written here; only the palette entry behind the background changes. If the hash
  // left out the palette, the set would end with a single value, and two colours that collided
  // would leave it short of 64.
  for (int ega = 0; ega < 64; ++ega) {
    graphics.set_colors(15, ega);
    hashes.insert(graphics.content_hash());
  }
  EXPECT_EQ(hashes.size(), 64u) << "every background colour hashes apart";
}

}  // namespace
}  // namespace zepmorl
