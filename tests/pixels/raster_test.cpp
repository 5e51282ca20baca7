/*
 * Holds the Raster to the ROM font and to its own fresh draws, and the blink and cursor phases to
 * their exact nanoseconds. The first tests work out the expected colour of each pixel from the
 * font tables and compare the drawn image with it. The next carries one Screen and one Raster
 * through a chain of changes, checking the rectangles that draw returns and that the image equals
 * one drawn from nothing. The last tests walk time forward from one change to the next, first for
 * the phases alone and then for the picture that a screen gives in them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/cp437.hpp"
#include "console/screen.hpp"
#include "pixels/raster.hpp"
#include "pixels/rom_font.hpp"

namespace zepmorl {
namespace {

// Packs red, green and blue into 0xRRGGBB, so {1, 2, 3} becomes 0x010203. Red and green are
// widened to Pixel before the shift, which keeps their bits.
Pixel pixel(Rgb c) { return (Pixel{c.r} << 16) | (Pixel{c.g} << 8) | c.b; }
Pixel standard(int index) { return pixel(standard_colors[static_cast<std::size_t>(index)]); }

// The ROM table's own bit for one pixel of a glyph, columns 0-7.
bool font_bit(int mode, std::uint8_t glyph, int x, int y) {
  const std::uint8_t row = mode == 9 ? rom_font_8x14[glyph * 14u + static_cast<unsigned>(y)]
                                     : rom_font_8x16[glyph * 16u + static_cast<unsigned>(y)];
  // The highest bit is the leftmost pixel, so x = 0 reads bit 7 and x = 7 reads bit 0. An x
  // outside 0-7 has no bit here; callers must settle the ninth column themselves.
  return (row >> (7 - x)) & 1;
}

const Phases on{.blink_on = true, .cursor_on = true};

// What a cell's ninth column shows, where the mode has one: the background whatever the glyph, or
// a copy of the glyph's eighth column.
enum class Ninth { background, repeats_eighth };

// One screen and what its single written cell must look like. The expectations are stated by hand
// and not read back from the Screen, except for the glyph's code, so a wrong colour or position in
// the Raster cannot hide.
struct GlyphCase {
  const char* name;
  std::function<void(Screen&)> setup;  // leaves exactly one cell written, at row, column
  Phases phases;
  int row, column;
  // False when the blink hides the glyph. The underline is separate, as the cursor is drawn in fg
  // even over a hidden glyph.
  bool glyph_shown;
  Pixel fg, bg;
  Ninth ninth;
  bool underline;
  Pixel elsewhere;  // every pixel outside the cell
};

TEST(Raster, EachCellAsTheRomFontDrawsIt) {
  const std::vector<GlyphCase> cases = {
      {"mode 0: a letter, white on blue, ninth column background",
       [](Screen& s) { s.set_colors(15, 1); s.move_cursor(3, 5); s.write_text("A"_cp); s.set_colors(7, 0); },
       on, 3, 5, true, standard(15), standard(1), Ninth::background, false, standard(0)},
      {"mode 0: the horizontal line joins its neighbour through the ninth column",
       [](Screen& s) { s.move_cursor(12, 80); s.write_text("─"_cp); },
       on, 12, 80, true, standard(7), standard(0), Ninth::repeats_eighth, false, standard(0)},
      {"mode 0: the last line-drawing glyph also repeats",
       [](Screen& s) { s.move_cursor(25, 1); s.write_text("▀"_cp); },
       on, 25, 1, true, standard(7), standard(0), Ninth::repeats_eighth, false, standard(0)},
      {"mode 0: a shade below 0xC0 keeps a background ninth column, though its eighth is lit",
       [](Screen& s) { s.set_colors(14, 4); s.move_cursor(1, 1); s.write_text("▒"_cp); s.set_colors(7, 0); },
       on, 1, 1, true, standard(14), standard(4), Ninth::background, false, standard(0)},
      {"mode 9: the 8 x 14 font, background palette entry 0",
       [](Screen& s) { s.set_mode(9); s.set_colors(14); s.move_cursor(25, 80); s.write_text("A"_cp); },
       on, 25, 80, true, standard(14), standard(0), Ninth::background, false, standard(0)},
      {"mode 9: palette entry 0 set after the text recolours its background and the rest",
       [](Screen& s) { s.set_mode(9); s.move_cursor(10, 40); s.write_text("Z"_cp); s.set_colors(15, 1); },
       on, 10, 40, true, standard(15), standard(1), Ninth::background, false, standard(1)},
      {"mode 9: palette entry 0 as an EGA value with secondary bits",
       [](Screen& s) { s.set_mode(9); s.set_colors(12, 0x38); s.move_cursor(2, 2); s.write_text("g"_cp); },
       on, 2, 2, true, standard(12), pixel(ega_color(0x38)), Ninth::background, false, pixel(ega_color(0x38))},
      {"a blinking cell in the on half shows its glyph",
       [](Screen& s) { s.set_colors(16 + 14, 2); s.move_cursor(7, 7); s.write_text("B"_cp); s.set_colors(7, 0); },
       {.blink_on = true, .cursor_on = false}, 7, 7, true, standard(14), standard(2), Ninth::background, false,
       standard(0)},
      {"a blinking cell in the off half shows only its background",
       [](Screen& s) { s.set_colors(16 + 14, 2); s.move_cursor(7, 7); s.write_text("B"_cp); s.set_colors(7, 0); },
       {.blink_on = false, .cursor_on = false}, 7, 7, false, standard(14), standard(2), Ninth::background, false,
       standard(0)},
      {"mode 0: the cursor underlines all nine columns in the cell's foreground",
       [](Screen& s) {
         // Writing the letter moves the cursor on to column 11, so it is moved back to put the
         // underline under the letter. The colours return to 7 and 0 after the writing, which
         // shows that the underline takes the cell's colour and not the current one.
         s.set_colors(10, 1); s.move_cursor(5, 10); s.write_text("A"_cp); s.set_colors(7, 0);
         s.move_cursor(5, 10); s.set_cursor_visible(true);
       },
       on, 5, 10, true, standard(10), standard(1), Ninth::background, true, standard(0)},
      {"the cursor shows over the off half of a blinking cell",
       [](Screen& s) {
         // Adding 16 to a foreground makes the cell blink, and the colour drawn stays the number
         // without it, here 11. In the off half the letter goes but the underline must remain.
         s.set_colors(16 + 11, 0); s.move_cursor(5, 10); s.write_text("C"_cp); s.set_colors(7, 0);
         s.move_cursor(5, 10); s.set_cursor_visible(true);
       },
       {.blink_on = false, .cursor_on = true}, 5, 10, false, standard(11), standard(0), Ninth::background, true,
       standard(0)},
      {"mode 9: the cursor on the last two of fourteen lines",
       [](Screen& s) {
         s.set_mode(9); s.set_colors(15, 1); s.move_cursor(4, 20); s.write_text("Q"_cp);
         s.move_cursor(4, 20); s.set_cursor_visible(true);
       },
       on, 4, 20, true, standard(15), standard(1), Ninth::background, true, standard(1)},
      {"in the off half of the cursor cycle no underline",
       [](Screen& s) { s.move_cursor(5, 10); s.write_text("A"_cp); s.move_cursor(5, 10); s.set_cursor_visible(true); },
       {.blink_on = true, .cursor_on = false}, 5, 10, true, standard(7), standard(0), Ninth::background, false,
       standard(0)},
      {"a hidden cursor draws nothing",
       [](Screen& s) { s.move_cursor(5, 10); s.write_text("A"_cp); s.move_cursor(5, 10); },
       on, 5, 10, true, standard(7), standard(0), Ninth::background, false, standard(0)},
      // The cursor waiting in the phantom column 81 after a full row is in no cell: none shows it.
      {"the cursor past column 80 is drawn nowhere",
       [](Screen& s) {
         // Writing in column 80 leaves the cursor at 81 without wrapping. The ASSERT makes sure of
         // that state, as the case would prove nothing with the cursor elsewhere; failing, it
         // leaves only this lambda.
         s.move_cursor(6, 80); s.write_text("A"_cp); s.set_cursor_visible(true);
         ASSERT_EQ(s.cursor(), (Position{6, 81}));
       },
       on, 6, 80, true, standard(7), standard(0), Ninth::background, false, standard(0)},
  };
  for (const GlyphCase& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen;
    c.setup(screen);
    Raster raster;
    raster.draw(screen, c.phases);
    const Image& image = raster.image();
    const ModeGeometry g = geometry_of(screen.mode());
    ASSERT_EQ(image.width, g.width);
    ASSERT_EQ(image.height, g.height);
    const std::uint8_t glyph = screen.at(c.row, c.column).glyph;
    // Rows and columns count from 1, pixels from 0: in mode 0, with cells of 9 by 16, row 3 and
    // column 5 start at x = 4 * 9 = 36 and y = 2 * 16 = 32.
    const int left = (c.column - 1) * g.cell_width, top = (c.row - 1) * g.cell_height;
    int foreground_pixels = 0, wrong = 0;
    // Goes over the whole image and not just the cell, so a glyph or an underline that spills into
    // a neighbour is found too.
    for (int y = 0; y < g.height; ++y) {
      for (int x = 0; x < g.width; ++x) {
        const int cx = x - left, cy = y - top;
        Pixel expected = c.elsewhere;
        if (cx >= 0 && cx < g.cell_width && cy >= 0 && cy < g.cell_height) {
          // The font column to look up for this pixel: its own for the first eight, column 7 again
          // for a ninth that repeats, and -1 for a ninth that stays background. The -1 is tested
          // before font_bit is called.
          const int font_x = cx < 8 ? cx : c.ninth == Ninth::repeats_eighth ? 7 : -1;
          // The cursor takes the cell's last two scan lines, 14 and 15 of sixteen or 12 and 13 of
          // fourteen, and lights them across the full cell width, whatever the glyph has there.
          const bool lit = (c.underline && cy >= g.cell_height - 2) ||
                           (c.glyph_shown && font_x >= 0 && font_bit(screen.mode(), glyph, font_x, cy));
          expected = lit ? c.fg : c.bg;
          foreground_pixels += lit;
        }
        // The count goes up for each wrong pixel, but only the first five are printed, so a badly
        // wrong image does not flood the output. The check after the loops gives the total.
        if (image.at(x, y) != expected && ++wrong <= 5)
          ADD_FAILURE() << "pixel " << x << "," << y << " (cell " << cx << "," << cy << ") is " << std::hex
                        << image.at(x, y) << ", expected " << expected;
      }
    }
    EXPECT_EQ(wrong, 0);
    // A blank glyph would match a Raster that draws nothing, so a case that should show something
    // must light at least one pixel. The blink's off half without a cursor is exempt, being all
    // background.
    if (c.glyph_shown || c.underline) {
      EXPECT_GT(foreground_pixels, 0) << "the case must light some pixels";
    }
  }
}

TEST(Raster, NinthColumnOfTheLineAndOfTheLetter) {
  // The two glyphs side by side, as a box edge meets text: the line's ninth column
  // joins it to the next cell, the letter's stays apart.
  Screen screen;
  screen.move_cursor(1, 1);
  screen.write_text("─A"_cp);
  Raster raster;
  raster.draw(screen, on);
  // The line's place is looked up in the ROM table instead of being written down here. A row of
  // 0xFF lights all eight columns, which is what a horizontal line across the cell needs.
  int line_row = -1;
  for (int y = 0; y < 16; ++y)
    if (rom_font_8x16[0xC4 * 16 + y] == 0xFF) line_row = y;
  ASSERT_GE(line_row, 0) << "0xC4 of the ROM font has one full row";
  for (int y = 0; y < 16; ++y) {
    SCOPED_TRACE("scan line " + std::to_string(y));
    // x = 8 is the ninth column of the first cell, and 9 + 8 = 17 that of the second. The line
    // must reach its ninth column on its one row only, and the letter must leave its own dark on
    // every row.
    EXPECT_EQ(raster.image().at(8, y), y == line_row ? standard(7) : standard(0));
    EXPECT_EQ(raster.image().at(9 + 8, y), standard(0));
  }
}

TEST(Raster, OnlyTheLineGlyphsRepeatTheirEighthColumn) {
  // Each glyph here lights its eighth column somewhere, so its ninth shows the rule:
  // 0xC0-0xDF repeat it; the shades just below, the signs above and the letters do not.
  // 0xC7's double line lights its seventh column where its eighth is dark.
  const struct {
    std::uint8_t glyph;
    bool repeats;
  } cases[] = {{0xB0, false}, {0xB1, false}, {0xB2, false}, {0xC0, true}, {0xC4, true}, {0xC7, true},
               {0xDB, true},  {0xDF, true},  {0xEC, false}, {'M', false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("glyph " + std::to_string(c.glyph));
    Screen screen;
    screen.set_colors(15, 1);
    screen.move_cursor(1, 1);
    // put takes the code itself, so the glyph under test is exactly the table's number, with no
    // conversion from text.
    screen.put(c.glyph);
    Raster raster;
    raster.draw(screen, on);
    int lit_eighth = 0;
    for (int y = 0; y < 16; ++y) {
      SCOPED_TRACE("scan line " + std::to_string(y));
      const bool eighth = font_bit(0, c.glyph, 7, y);
      lit_eighth += eighth;
      // Checked line by line: a repeating glyph lights the ninth column just where its eighth is
      // lit. For 0xC7 this tells a copy of the eighth column from a copy of the seventh.
      EXPECT_EQ(raster.image().at(8, y), c.repeats && eighth ? standard(15) : standard(1));
    }
    EXPECT_GT(lit_eighth, 0) << "a glyph with an empty eighth column cannot show the rule";
  }
}

// Draws a screen freshly, for comparison with one drawn step by step.
Image fresh_image(const Screen& screen, Phases phases) {
  Raster raster;
  raster.draw(screen, phases);
  return raster.image();
}

// The rectangle over a run of cells in one row, both end columns included. In mode 0, row 3 with
// columns 4 to 70 gives x = 27, y = 32, width 67 * 9 = 603 and height 16.
PixelRect cell_rect(const Screen& screen, int row, int first_column, int last_column) {
  const ModeGeometry g = geometry_of(screen.mode());
  return {(first_column - 1) * g.cell_width, (row - 1) * g.cell_height,
          (last_column - first_column + 1) * g.cell_width, g.cell_height};
}

// One rectangle for each row, from the top down, and not a single one for the screen: the test
// compares the lists item by item, so their number and order count.
std::vector<PixelRect> every_row(const Screen& screen) {
  std::vector<PixelRect> rows;
  for (int row = 1; row <= Screen::rows; ++row) rows.push_back(cell_rect(screen, row, 1, Screen::columns));
  return rows;
}

// One link in the chain of changes. The expected rectangles come from a function because they
// depend on the screen's mode, which is known only after the change has been made.
struct ChangeStep {
  const char* name;
  std::function<void(Screen&)> change;
  Phases phases;
  std::function<std::vector<PixelRect>(const Screen&)> expected;
};

// The steps depend on their order: each starts from the screen, the phases and the image that the
// one before left. A step put in, taken out or moved can alter what later ones must redraw, the
// scroll above all.
TEST(Raster, RedrawsOnlyWhatChangedAndEndsAsAFreshDraw) {
  const Phases plain{.blink_on = true, .cursor_on = false};
  const auto none = [](const Screen&) { return std::vector<PixelRect>{}; };
  // One screen carried through every step; each step's rectangles, and that the
  // image after it is what a fresh raster draws.
  const std::vector<ChangeStep> steps = {
      {"the first draw covers every row", [](Screen&) {}, plain, every_row},
      {"nothing changed, nothing drawn", [](Screen&) {}, plain, none},
      {"one cell", [](Screen& s) { s.move_cursor(10, 20); s.write_text("x"_cp); }, plain,
       [](const Screen& s) { return std::vector{cell_rect(s, 10, 20, 20)}; }},
      {"the same character again looks the same",
       [](Screen& s) { s.move_cursor(10, 20); s.write_text("x"_cp); }, plain, none},
      {"two cells of one row merge into one rectangle",
       [](Screen& s) { s.move_cursor(3, 4); s.write_text("a"_cp); s.move_cursor(3, 70); s.write_text("b"_cp); },
       plain, [](const Screen& s) { return std::vector{cell_rect(s, 3, 4, 70)}; }},
      {"cells of two rows, one rectangle each",
       [](Screen& s) { s.move_cursor(1, 1); s.write_text("cd"_cp); s.move_cursor(25, 80); s.write_text("e"_cp); },
       plain, [](const Screen& s) { return std::vector{cell_rect(s, 1, 1, 2), cell_rect(s, 25, 80, 80)}; }},
      {"the blink phase with no blinking cell changes nothing", [](Screen&) {},
       {.blink_on = false, .cursor_on = false}, none},
      {"a blinking cell written in the off half", [](Screen& s) {
         // Nothing is redrawn, because in the off half the cell shows only its background 0, which
         // is what was there before. The next step turns the blink on and must then find this
         // cell.
         s.set_colors(16 + 12, 0); s.move_cursor(8, 8); s.write_text("!"_cp); s.set_colors(7, 0);
       },
       {.blink_on = false, .cursor_on = false}, none},
      {"the blink comes on: only the blinking cell", [](Screen&) {}, plain,
       [](const Screen& s) { return std::vector{cell_rect(s, 8, 8, 8)}; }},
      {"the cursor shown: its cell", [](Screen& s) { s.move_cursor(10, 20); s.set_cursor_visible(true); },
       {.blink_on = true, .cursor_on = true}, [](const Screen& s) { return std::vector{cell_rect(s, 10, 20, 20)}; }},
      {"the cursor's off half: its cell again", [](Screen&) {}, plain,
       [](const Screen& s) { return std::vector{cell_rect(s, 10, 20, 20)}; }},
      {"the cursor moves in its on half: the old cell is unchanged, the new one drawn",
       [](Screen& s) { s.move_cursor(11, 5); }, {.blink_on = true, .cursor_on = true},
       [](const Screen& s) { return std::vector{cell_rect(s, 11, 5, 5)}; }},
      {"the cursor moves on: both cells", [](Screen& s) { s.move_cursor(12, 6); },
       {.blink_on = true, .cursor_on = true},
       [](const Screen& s) { return std::vector{cell_rect(s, 11, 5, 5), cell_rect(s, 12, 6, 6)}; }},
      {"the cursor moves to a row's first column", [](Screen& s) { s.move_cursor(12, 1); },
       {.blink_on = true, .cursor_on = true},
       [](const Screen& s) { return std::vector{cell_rect(s, 12, 1, 6)}; }},
      {"its off half, the row otherwise unchanged: its cell", [](Screen&) {}, plain,
       [](const Screen& s) { return std::vector{cell_rect(s, 12, 1, 1)}; }},
      {"back in column 6", [](Screen& s) { s.move_cursor(12, 6); }, {.blink_on = true, .cursor_on = true},
       [](const Screen& s) { return std::vector{cell_rect(s, 12, 6, 6)}; }},
      {"hidden again", [](Screen& s) { s.set_cursor_visible(false); }, {.blink_on = true, .cursor_on = true},
       [](const Screen& s) { return std::vector{cell_rect(s, 12, 6, 6)}; }},
      {"a scroll redraws, row by row, where the new row differs from the old",
       [](Screen& s) { s.move_cursor(24, 1); s.line_end(); }, plain,
       [](const Screen& s) {
         // Rows 1 to 24 move up by one, and a row is redrawn over the span where old and new
         // differ. Row 3's "a" and "b" go to row 2, so both rows change from column 4 to 70; the
         // "!" goes from row 8 to 7 and the "x" from 10 to 9. Row 1 loses its "cd". The "e" in row
         // 25 stays, so that row has no rectangle.
         return std::vector{cell_rect(s, 1, 1, 2), cell_rect(s, 2, 4, 70), cell_rect(s, 3, 4, 70),
                            cell_rect(s, 7, 8, 8),  cell_rect(s, 8, 8, 8),  cell_rect(s, 9, 20, 20),
                            cell_rect(s, 10, 20, 20)};
       }},
      {"a mode change redraws at the new size", [](Screen& s) { s.set_mode(9); s.write_text("hello"_cp); }, plain,
       every_row},
      {"mode 9: a new palette entry 0 redraws every row", [](Screen& s) { s.set_colors(15, 1); }, plain, every_row},
      {"mode 9: a foreground change alone affects only new text",
       [](Screen& s) { s.set_colors(14); s.write_text("!"_cp); }, plain,
       [](const Screen& s) { return std::vector{cell_rect(s, 1, 6, 6)}; }},
      {"back to mode 0", [](Screen& s) { s.set_mode(0); }, plain, every_row},
  };
  Screen screen;
  Raster raster;
  Image before;
  for (const ChangeStep& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(screen);
    const std::vector<PixelRect> changed = raster.draw(screen, step.phases);
    // Compares the exact list, so redrawing too much fails as well as redrawing too little.
    EXPECT_EQ(changed, step.expected(screen));
    const Image fresh = fresh_image(screen, step.phases);
    ASSERT_EQ(raster.image().width, fresh.width);
    EXPECT_TRUE(raster.image().pixels == fresh.pixels) << "the image differs from a fresh draw";
    // Pixels can be compared with the step before only at the same size. A mode change alters it,
    // as 25 rows of 16 lines are 400 high and 25 of 14 are 350, and such a step is left to the
    // fresh draw alone.
    if (before.width == fresh.width && before.height == fresh.height) {
      // Outside the rectangles, not one pixel may have moved.
      int moved = 0;
      for (int y = 0; y < fresh.height; ++y)
        for (int x = 0; x < fresh.width; ++x) {
          bool inside = false;
          // The right and bottom edges are outside: a rectangle with x = 0 and width 9 covers
          // pixels 0 to 8.
          for (const PixelRect& r : changed) inside |= x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
          moved += !inside && before.at(x, y) != fresh.at(x, y);
        }
      EXPECT_EQ(moved, 0) << "pixels changed outside the rectangles given";
    }
    before = raster.image();
  }
}

// Each expected pair is the blink and then the cursor. The blink turns over every 16 frames and
// the cursor every 8, both starting on, so an even number of whole halves means on. At one minute
// 262 blink halves have passed, an even number, and 525 cursor halves, an odd one.
TEST(Phases, TheCardsCyclesFromTheStart) {
  using std::chrono::nanoseconds;
  // 8 frames of 70 Hz: 114 285 714.29 ns; 16 frames: 228 571 428.57 ns.
  const struct {
    const char* name;
    long long t;
    Phases phases;
  } cases[] = {
      {"at the start both are on", 0, {true, true}},
      {"the last nanosecond of the first cursor half", 114'285'714, {true, true}},
      {"the cursor goes off", 114'285'715, {true, false}},
      {"the last nanosecond of the first blink half", 228'571'428, {true, false}},
      {"blink off, cursor on again", 228'571'429, {false, true}},
      {"both off", 342'857'143, {false, false}},
      {"a whole blink cycle: both on", 457'142'858, {true, true}},
      {"one minute on: 4200 frames, 262.5 blink and 525 cursor halves", 60'000'000'000, {true, false}},
      {"before the start counts as the start", -5, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(phases_at(nanoseconds(c.t)), c.phases);
  }
}

// Walks from change to change, checking the nanosecond before and the one at each. The blink's
// half is two cursor halves long, so its changes fall together with the cursor's and every step is
// one cursor half.
TEST(Phases, NextChangeIsTheFirstMomentTheyDiffer) {
  using std::chrono::nanoseconds;
  nanoseconds t{0};
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const nanoseconds next = next_phase_change(t);
    // Stops the test if time does not advance, since the steps after it would ask about the same
    // moment again.
    ASSERT_GT(next, t);
    EXPECT_EQ(phases_at(next - nanoseconds(1)), phases_at(t));
    EXPECT_NE(phases_at(next), phases_at(t));
    // Asked from within the half, the same answer.
    EXPECT_EQ(next_phase_change(next - nanoseconds(1)), next);
    t = next;
  }
  // 40 cursor halves of 8 frames: 320 frames of 70 Hz.
  EXPECT_EQ(t, nanoseconds(4'571'428'572));
}

// A device sleeps to this moment; the picture must not change before it and must change at it.
TEST(Phases, NextVisibleChangeIsTheFirstMomentThePictureChanges) {
  using std::chrono::nanoseconds;
  // The cells at the edges of the screen are there so that a search for blinking cells, or for the
  // cursor, that misses the first or last row or column is caught.
  const struct {
    const char* name;
    std::optional<Position> blinking_cell;
    bool cursor;
    Position cursor_at = {12, 40};
  } cases[] = {
      {"a blinking cell", Position{5, 5}, false},
      {"a blinking cell in the last row and column", Position{25, 80}, false},
      {"a blinking cell in the first row and column", Position{1, 1}, false},
      {"the cursor", std::nullopt, true},
      {"the cursor in the last column", std::nullopt, true, {12, 80}},
      {"the cursor in the first column", std::nullopt, true, {12, 1}},
      {"both", Position{5, 5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen;
    screen.set_mode(0);
    if (c.blinking_cell) {
      screen.set_colors(16 + 14, 1);
      screen.move_cursor(c.blinking_cell->row, c.blinking_cell->column);
      screen.write_text("*"_cp);
    }
    // Comes after the writing, which moves the cursor itself. With the cursor hidden its place
    // must not matter, and only the blinking cell sets the time.
    screen.move_cursor(c.cursor_at.row, c.cursor_at.column);
    screen.set_cursor_visible(c.cursor);
    nanoseconds t{0};
    // Each wake starts where the last one ended, as a sleeping device would. Six of them go
    // through both the on and the off half several times.
    for (int wake = 0; wake < 6; ++wake) {
      const auto next = next_visible_change(screen, t);
      ASSERT_TRUE(next);
      ASSERT_GT(*next, t);
      // Judges by the drawn pixels and not by the phases: with only a blinking cell, a cursor
      // phase that turns over changes nothing and must not be reported.
      const auto before = fresh_image(screen, phases_at(t)).pixels;
      EXPECT_TRUE(fresh_image(screen, phases_at(*next - nanoseconds(1))).pixels == before) << "changed before " << next->count();
      EXPECT_FALSE(fresh_image(screen, phases_at(*next)).pixels == before) << "unchanged at " << next->count();
      t = *next;
    }
  }
  // With no blinking cell and a cursor that was never shown there is no moment to wait for, and
  // the answer is empty instead of some far time.
  Screen still;
  still.set_mode(0);
  still.write_text("nothing blinks"_cp);
  EXPECT_FALSE(next_visible_change(still, nanoseconds(0)));
}

}  // namespace
}  // namespace zepmorl
