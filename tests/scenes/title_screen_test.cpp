/*
 * Plays the title screen once per test on a recording device and checks the card cell by cell:
 * banners, notice, credits, frame, colours and the single pause. The banners are judged in two
 * steps: the edge rule derives each shadow character from the blocks around it, and a table of
 * block shapes then reads the letters back. The fixture's helpers count rows and columns from 1
 * and translate the screen's CP437 bytes to Unicode. The last test fixes the state from which the
 * start-up log begins.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/console.hpp"
#include "console/cp437.hpp"
#include "harness/recording_device.hpp"
#include "scenes/scenes.hpp"
#include "support/screen_text.hpp"

namespace zepmorl {
namespace {

using harness::RecordingDevice;
using Call = harness::DeviceCall::Kind;
using testing::row_of;
using testing::spaces;

// The frame stands in columns 3 and 78, which leaves 77 - 4 + 1 = 74 columns inside.
constexpr int first_interior_column = 4;
constexpr int last_interior_column = 77;
constexpr int name_banner_row = 3;
constexpr int version_banner_row = 10;
// Five rows of blocks and one for the shadow under them. The banners take rows 3 to 8 and 10 to
// 15, with row 9 blank between.
constexpr int banner_rows = 6;

constexpr int shadow = 10;
constexpr int letters = 15;
constexpr int notice_color = 14;
constexpr int credit_color = 11;

constexpr Rgb red{0xAA, 0x00, 0x00};

// Takes a string rather than a character because the frame's line is several bytes long in UTF-8.
std::string repeat(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// The character a non-block banner cell must hold, from the three cells that
// cast an edge onto it; nothing for the one combination the art must avoid.
std::optional<char32_t> edge_for(bool left, bool above, bool above_left) {
  // Under a stroke of six blocks, the first cell has a block above only and gets └, the next five
  // also have one above left and get ─, and the cell past the end has only the one above left and
  // gets ┘. To the right of the stroke's top row, a block on the left alone gives ┐.
  if (left && above && !above_left) return std::nullopt;
  if (left && above) return U'┌';
  if (left) return above_left ? U'│' : U'┐';
  if (above) return above_left ? U'─' : U'└';
  return above_left ? U'┘' : U' ';
}

struct Banner {
  const char* name;
  int first_row;
  int last_row() const { return first_row + banner_rows - 1; }
};
constexpr Banner banners[] = {{"name", name_banner_row}, {"version", version_banner_row}};

struct TitleCard : ::testing::Test {
  void SetUp() override { run_title_screen(console, pause); }

  const Screen& screen() const { return console.screen(); }
  char32_t glyph(int row, int column) const { return cp437::to_unicode(screen().at(row, column).glyph); }
  int fg(int row, int column) const { return screen().at(row, column).fg; }
  bool is_block(int row, int column) const { return glyph(row, column) == U'█'; }
  // Anything that is neither blank nor block counts, so this means an edge only inside a banner;
  // in the notice it would be true of letters.
  bool is_edge(int row, int column) const {
    return glyph(row, column) != U' ' && !is_block(row, column);
  }
  static bool in_banner(int row) {
    for (const Banner& banner : banners)
      if (row >= banner.first_row && row <= banner.last_row()) return true;
    return false;
  }
  // The last column a credit line reaches, or 0 for a row without one.
  int credit_end(int row) const {
    // The 0 for other rows makes a test such as c >= 28 && c <= credit_end(r) false for each
    // column, so callers need no check of their own.
    if (row < 19 || row > 22) return 0;
    int end = 0;
    for (int c = 28; c <= last_interior_column; ++c)
      if (glyph(row, c) != U' ') end = c;
    return end;
  }
  std::string text_of(int row, int first, int last) const {
    // The row is cut while it still has one byte per column, then converted; cutting the UTF-8
    // text would split characters. Both ends are included: columns 4 to 5 become offset 3, length
    // 2.
    return cp437::to_utf8(screen().row_text(row).substr(static_cast<std::size_t>(first - 1),
                                                        static_cast<std::size_t>(last - first + 1)));
  }

  RecordingDevice device;
  Console console{device};
  Pause pause{console};
};

// The edge rule is also what catches an overlay write that changes a character
// instead of only recolouring it: the edges no longer fit their blocks.
TEST_F(TitleCard, EveryBannerCellFollowsTheEdgeRule) {
  for (const Banner& banner : banners) {
    SCOPED_TRACE(banner.name);
    int blocks = 0;
    for (int r = banner.first_row; r <= banner.last_row(); ++r) {
      for (int c = first_interior_column; c <= last_interior_column; ++c) {
        if (is_block(r, c)) {
          ++blocks;
          // A block in the last row would have no room below it for its shadow.
          EXPECT_LT(r, banner.last_row()) << "the last banner row holds edges only, block at " << r << "," << c;
          continue;
        }
        const bool top = r == banner.first_row;
        // The first row counts as having nothing above it, whatever stands over the banner. At
        // column 4 the cell to the left is the frame's line, which is no block.
        const auto expected = edge_for(is_block(r, c - 1), !top && is_block(r - 1, c), !top && is_block(r - 1, c - 1));
        // Ends the test when there is no expected character, so the next line always has a value
        // to read.
        ASSERT_TRUE(expected) << "block left and above but not above-left at " << r << "," << c;
        EXPECT_EQ(glyph(r, c), *expected) << r << "," << c;
      }
    }
    EXPECT_GT(blocks, 0) << "an empty banner fits the rule trivially";
  }
}

// Each letter of the banners by its block strokes, row by row from the
// banner's top and from the letter's first inked column; the edges around
// the blocks follow from the edge rule.
struct BlockLetter {
  char letter;
  // Blanks at the end of a row are left out, and a row without blocks is an empty string, as in
  // the first four of the full stop. The shapes read from the screen are trimmed the same way
  // before they are compared.
  std::array<std::string_view, banner_rows - 1> blocks;
};
constexpr BlockLetter block_letters[] = {
    {'Z', {"######", "   ##", "  ##", " ##", "######"}},
    {'E', {"######", "##", "#####", "##", "######"}},
    {'P', {"######", "##   ##", "######", "##", "##"}},
    {'M', {"###    ###", "####  ####", "## #### ##", "##  ##  ##", "##      ##"}},
    {'O', {" #####", "##   ##", "##   ##", "##   ##", " #####"}},
    {'R', {"######", "##   ##", "######", "##  ##", "##   ##"}},
    {'L', {"##", "##", "##", "##", "######"}},
    {'V', {"##    ##", "##    ##", "##    ##", " ##  ##", "  ####"}},
    {'1', {" ##", "###", " ##", " ##", " ##"}},
    {'.', {"", "", "", "", "##"}},
    {'4', {"##   ##", "##   ##", "#######", "     ##", "     ##"}},
    {'3', {"######", "     ##", " #####", "     ##", "######"}},
    {'B', {"######", "##   ##", "######", "##   ##", "######"}},
};

TEST_F(TitleCard, BannersSpellTheNameAndTheVersion) {
  const std::pair<Banner, std::string> spelled[] = {{banners[0], "ZEPMORL"}, {banners[1], "V1.43B"}};
  for (const auto& [banner, expected] : spelled) {
    SCOPED_TRACE(banner.name);
    // Looks at the shadow row too, and counts edges as ink, so a letter's columns include the
    // shadow on its right and a wholly blank column ends it.
    const auto inked = [&](int c) {
      for (int r = banner.first_row; r <= banner.last_row(); ++r)
        if (glyph(r, c) != U' ') return true;
      return false;
    };
    std::string read;
    for (int first = first_interior_column; first <= last_interior_column; ++first) {
      if (!inked(first)) continue;
      int last = first;
      while (last < last_interior_column && inked(last + 1)) ++last;
      std::array<std::string, banner_rows - 1> blocks;
      for (std::size_t r = 0; r < blocks.size(); ++r) {
        // Edges become blanks here, since the table holds blocks only. The banner's last row is
        // not read: it has no blocks.
        for (int c = first; c <= last; ++c) blocks[r] += is_block(banner.first_row + static_cast<int>(r), c) ? '#' : ' ';
        // For a row of blanks the search gives npos, and npos + 1 wraps round to 0, so the whole
        // row is erased and matches an empty one in the table.
        blocks[r].erase(blocks[r].find_last_not_of(' ') + 1);
      }
      // An unknown shape stays in the result as a question mark, so the failure shows which letter
      // is wrong.
      char letter = '?';
      for (const BlockLetter& known : block_letters)
        if (std::equal(blocks.begin(), blocks.end(), known.blocks.begin())) letter = known.letter;
      read += letter;
      // Continues from the letter's end; the loop's own step then moves on to the blank column
      // after it.
      first = last;
    }
    EXPECT_EQ(read, expected);
  }
}

// Counts the letters by their runs of inked columns. With their shadows the shapes of ZEPMORL are
// 7, 7, 8, 11, 8, 8 and 7 columns wide; with six gaps that makes 62, from column 9 to column 70.
TEST_F(TitleCard, NameBannerHoldsSevenGlyphsApartByOneColumn) {
  const int last_row = name_banner_row + banner_rows - 1;
  struct Glyph {
    int first, last;
  };
  std::vector<Glyph> glyphs;
  for (int c = first_interior_column; c <= last_interior_column; ++c) {
    bool inked = false;
    for (int r = name_banner_row; r <= last_row; ++r) inked = inked || glyph(r, c) != U' ';
    if (!inked) continue;
    // A column right after the last run widens it; any other inked column starts a new glyph.
    if (!glyphs.empty() && glyphs.back().last == c - 1)
      glyphs.back().last = c;
    else
      glyphs.push_back({c, c});
  }
  // The checks below take the first and last glyph, so an empty list must stop the test here.
  ASSERT_EQ(glyphs.size(), 7u);
  EXPECT_EQ(glyphs.front().first, 9);
  EXPECT_LE(glyphs.back().last, 74);
  for (std::size_t i = 1; i < glyphs.size(); ++i)
    EXPECT_EQ(glyphs[i].first - glyphs[i - 1].last, 2) << "one blank column before glyph " << i;
  for (const Glyph& g : glyphs) {
    // A glyph ends in its shadow: the last column has edges, the one before it blocks.
    bool block_before = false;
    for (int r = name_banner_row; r <= last_row; ++r) {
      EXPECT_FALSE(is_block(r, g.last)) << r << "," << g.last;
      block_before = block_before || is_block(r, g.last - 1);
    }
    EXPECT_TRUE(block_before) << "glyph ending at column " << g.last;
  }
  // Strokes as thick as the version banner's: no lone block cell in a row.
  for (int r = name_banner_row; r < last_row; ++r)
    for (int c = first_interior_column; c <= last_interior_column; ++c)
      if (is_block(r, c) && !is_block(r, c - 1)) {
        EXPECT_TRUE(is_block(r, c + 1)) << r << "," << c;
      }
}

TEST_F(TitleCard, ColoursByKindOfCell) {
  for (int r = 1; r <= 23; ++r) {
    for (int c = 1; c <= 78; ++c) {
      const bool interior = c >= first_interior_column && c <= last_interior_column;
      if (interior && in_banner(r)) {
        if (is_block(r, c)) {
          EXPECT_EQ(fg(r, c), letters) << "block " << r << "," << c;
        } else if (is_edge(r, c)) {
          EXPECT_EQ(fg(r, c), shadow) << "edge " << r << "," << c;
        }
        continue;  // a blank between two edge runs may take either colour unseen
      }
      // The base colour holds for the frame and for blanks too; the notice and the credits then
      // override it over their exact columns.
      int expected = letters;
      if ((r == 16 && c >= 6 && c <= 75) || (r == 17 && c >= 7 && c <= 73)) expected = notice_color;
      if (c >= 28 && c <= credit_end(r)) expected = credit_color;
      EXPECT_EQ(fg(r, c), expected) << r << "," << c;
    }
  }
}

TEST_F(TitleCard, BoxFrame) {
  EXPECT_EQ(row_of(screen(), 1), "  ┌" + repeat("─", 74) + "┐");
  EXPECT_EQ(row_of(screen(), 23), "  └" + repeat("─", 74) + "┘");
  const std::string blank_row = "  │" + spaces(74) + "│";
  // These blank rows keep the name, the version, the notice and the credits apart.
  for (int r : {2, 9, 18}) EXPECT_EQ(row_of(screen(), r), blank_row) << "row " << r;
  for (int r = 2; r <= 22; ++r) {
    EXPECT_EQ(text_of(r, 1, 3), "  │") << "row " << r;
    EXPECT_EQ(text_of(r, 78, 78), "│") << "row " << r;
  }
}

TEST_F(TitleCard, NoticeAndCreditsInPlace) {
  // The notice: 70 characters from column 6, then 67 from column 7.
  EXPECT_EQ(text_of(16, 4, 5), spaces(2));
  // 70 characters from column 6 end at column 75, and 67 from column 7 at column 73, so the blanks
  // begin right after those.
  EXPECT_EQ(text_of(16, 76, 77), spaces(2));
  EXPECT_NE(glyph(16, 6), U' ');
  EXPECT_NE(glyph(16, 75), U' ');
  EXPECT_EQ(text_of(17, 4, 6), spaces(3));
  EXPECT_EQ(text_of(17, 74, 77), spaces(4));
  EXPECT_NE(glyph(17, 7), U' ');
  EXPECT_NE(glyph(17, 73), U' ');

  for (int r = 19; r <= 22; ++r) {
    EXPECT_EQ(text_of(r, 4, 27), spaces(24)) << "row " << r;
    EXPECT_NE(glyph(r, 28), U' ') << "row " << r;
  }
  const std::string credit_1 = text_of(19, 28, credit_end(19));
  EXPECT_EQ(credit_1.rfind("QF2KLR ", 0), 0u) << credit_1;
  EXPECT_EQ(text_of(22, 28, credit_end(22)), credit_1);
  EXPECT_NE(text_of(21, 28, credit_end(21)).find("Hoxdam"), std::string::npos);
  for (int r = 19; r <= 22; ++r) EXPECT_LE(credit_end(r) - 28 + 1, 50) << "row " << r;
}

TEST_F(TitleCard, RedBackgroundEverywhereAndNothingOutsideTheBox) {
  EXPECT_EQ(screen().color(0), red);
  // Compares the colour each background number stands for, not the number, so it is the visible
  // red that is fixed.
  for (int r = 1; r <= Screen::rows; ++r)
    for (int c = 1; c <= Screen::columns; ++c) EXPECT_EQ(screen().color(screen().at(r, c).bg), red) << r << "," << c;
  for (int r = 1; r <= 23; ++r) EXPECT_EQ(text_of(r, 79, 80), spaces(2)) << "row " << r;
  EXPECT_EQ(row_of(screen(), 24), "");
  EXPECT_EQ(row_of(screen(), 25), "");
  EXPECT_EQ(screen().scrolls(), 0u);
}

TEST_F(TitleCard, StandsWholeForOnePause) {
  ASSERT_EQ(device.pauses().size(), 1u);
  EXPECT_EQ(device.pauses()[0], 900000 * pass_duration);
  // The screen as it stood during the pause must equal the final one in each cell: nothing may be
  // drawn once the pause is over.
  const Screen shown = device.held_at(Call::pause)[0];
  for (int r = 1; r <= Screen::rows; ++r)
    for (int c = 1; c <= Screen::columns; ++c) EXPECT_EQ(shown.at(r, c), screen().at(r, c)) << r << "," << c;
}

// The start-up log's fixture rebuilds this state by hand, with pen colour 10 and the cursor at
// (15, 1), so a change here has to be made there as well.
TEST_F(TitleCard, LeavesModeColoursAndCursorForTheLog) {
  EXPECT_EQ(screen().mode(), 9);
  EXPECT_EQ(screen().pen().fg, shadow);
  EXPECT_EQ(screen().color(0), red);
  EXPECT_EQ(screen().cursor(), (Position{15, 1}));
}

}  // namespace
}  // namespace zepmorl
