// The picture program as a user runs it: the files it writes, read back with
// libspng, checked by what each character cell shows.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/cp437.hpp"
#include "console/screen.hpp"
#include "pictures/gif.hpp"
#include "pixels/png.hpp"
#include "pixels/raster.hpp"
#include "pixels/rom_font.hpp"
#include "pixels/sharp_scale.hpp"
#include "support/cast_reader.hpp"

namespace zepmorl {
namespace {

namespace fs = std::filesystem;

Pixel standard(int index) {
  const Rgb c = standard_colors[static_cast<std::size_t>(index)];
  // A pixel is 0xRRGGBB. Each part is widened to a Pixel before its shift, and this is the form in
  // which all the colours below are compared.
  return (Pixel{c.r} << 16) | (Pixel{c.g} << 8) | c.b;
}
const Pixel black = standard(0), blue = standard(1), green = standard(2), red = standard(4),
            light_green = standard(10), light_cyan = standard(11), yellow = standard(14), white = standard(15);

// Runs the picture program into a fresh folder of its own and gives that folder.
fs::path run_pictures(std::string_view options) {
  // The test's name and the process number keep tests that run side by side out of each other's
  // folders. The name is asked of the running test, so this can only be called from inside one.
  const fs::path dir = fs::path(::testing::TempDir()) /
                       ("pictures_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                        "_" + std::to_string(getpid()));
  // A process number can come round again, so leftovers are cleared first; an old picture would
  // otherwise be counted as a new one.
  fs::remove_all(dir);
  const std::string command = std::string("'") + ZEPMORL_PICTURES_BINARY + "' " + std::string(options) + " '" +
                              dir.string() + "' >/dev/null";
  // system() gives a wait status, not the exit code, so it is taken apart: the program must have
  // ended by itself and with 0. A failure is noted but the folder is still returned.
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " gave status " << status;
  return dir;
}

// 01.png, 02.png, ... as long as they go on.
std::vector<fs::path> numbered_pictures(const fs::path& dir) {
  std::vector<fs::path> found;
  for (int n = 1;; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d.png", n);
    const fs::path path = dir / name;
    // The search ends at the first number that is missing, so the list is in the order shown and
    // has no gaps; a picture after a gap would not be found.
    if (!fs::exists(path)) return found;
    found.push_back(path);
  }
}

// How many pixels of each colour one character cell holds.
using ColourCounts = std::map<Pixel, int>;
ColourCounts cell_colours(const Image& image, int row, int column) {
  // The mode follows from the width: 640 pixels is graphics mode 9, anything else is taken as text
  // mode 0. Rows and columns count from 1. The counts add up to the cell's size, 8 x 14 = 112
  // pixels in graphics and 9 x 16 = 144 in text mode.
  const ModeGeometry g = geometry_of(image.width == 640 ? 9 : 0);
  ColourCounts counts;
  for (int y = 0; y < g.cell_height; ++y)
    for (int x = 0; x < g.cell_width; ++x)
      ++counts[image.at((column - 1) * g.cell_width + x, (row - 1) * g.cell_height + y)];
  return counts;
}

// What a cell holding this character shows, from the ROM table itself: its lit
// pixels in fg, the rest in bg. In the 9-pixel cells of text mode the ninth
// column repeats the eighth for the line-drawing characters 0xC0-0xDF.
ColourCounts glyph_colours(int mode, std::uint8_t glyph, Pixel fg, Pixel bg) {
  const int height = mode == 9 ? 14 : 16, width = mode == 9 ? 8 : 9;
  int lit = 0;
  for (int y = 0; y < height; ++y) {
    // The glyphs lie one after another with one byte for each pixel row, so row y of a glyph is at
    // glyph * 14 + y, or glyph * 16 + y in text mode.
    const std::uint8_t bits = mode == 9 ? rom_font_8x14[glyph * 14u + static_cast<unsigned>(y)]
                                        : rom_font_8x16[glyph * 16u + static_cast<unsigned>(y)];
    lit += std::popcount(bits);
    // The lowest bit is the eighth pixel, the one the ninth column repeats. A full row byte of
    // 0xFF thus counts as 9 lit pixels for a line character and as 8 for the others.
    if (mode == 0 && glyph >= 0xC0 && glyph <= 0xDF) lit += bits & 1;
  }
  ColourCounts counts;
  // A colour with no pixels is left out, because cell_colours() only lists colours it has met. A
  // space gives the background alone and a glyph that fills its cell the foreground alone; an
  // entry of 0 would make equal cells compare unequal.
  if (lit > 0) counts[fg] = lit;
  if (lit < width * height) counts[bg] = width * height - lit;
  return counts;
}

void expect_text_at(const Image& image, int row, int column, std::string_view cp437_text, Pixel fg, Pixel bg) {
  const int mode = image.width == 640 ? 9 : 0;
  // Each byte stands for one cell, so the text must be in code page 437 already; in UTF-8 a line
  // character would take up three cells. The cast keeps codes above 127 from becoming negative
  // glyph numbers.
  for (std::size_t i = 0; i < cp437_text.size(); ++i) {
    const int at = column + static_cast<int>(i);
    EXPECT_EQ(cell_colours(image, row, at), glyph_colours(mode, static_cast<std::uint8_t>(cp437_text[i]), fg, bg))
        << "row " << row << ", column " << at;
  }
}

void expect_blank_rows(const Image& image, int first, int last, Pixel bg) {
  const ModeGeometry g = geometry_of(image.width == 640 ? 9 : 0);
  for (int row = first; row <= last; ++row)
    for (int column = 1; column <= Screen::columns; ++column)
      EXPECT_EQ(cell_colours(image, row, column), (ColourCounts{{bg, g.cell_width * g.cell_height}}))
          << "row " << row << ", column " << column;
}

TEST(Pictures, BadArgumentsOrAnUnwritableFolderEndWithAMessage) {
  // Wrong arguments end with status 2 and the usage, a failure while working with status 1 and the
  // program's name. /proc/version is a file, so no folder can be made under it, whoever runs the
  // test.
  const struct {
    const char* name;
    const char* arguments;
    int status;
    const char* message_start;
  } cases[] = {
      {"no folder", "", 2, "usage: zepmorl_pictures"},
      {"two folders", "a b", 2, "usage: zepmorl_pictures"},
      {"an unknown option", "--all out", 2, "usage: zepmorl_pictures"},
      {"a folder that cannot be made", "/proc/version/pictures", 1, "zepmorl_pictures: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: errors are first sent to the pipe, then normal output is thrown away. The
    // other way round both would be lost and there would be no message to check.
    const std::string command = std::string("'") + ZEPMORL_PICTURES_BINARY + "' " + c.arguments + " 2>&1 >/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    // fgetc() gives an int so that EOF differs from a byte of 255. Reading to the end before
    // pclose() lets the program write all it has before its status is taken.
    for (int ch; (ch = std::fgetc(pipe)) != EOF;) output += static_cast<char>(ch);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << "status " << status;
    EXPECT_TRUE(output.starts_with(c.message_start)) << output;
  }
}

TEST(Pictures, EveryHeldScreenAtNativeSizeAndEachSceneAt4To3) {
  const fs::path dir = run_pictures("");
  const std::vector<fs::path> screens = numbered_pictures(dir);
  // Title card, log, prompts, and at least the connection's pauses and the closing.
  ASSERT_GE(screens.size(), 18u);
  EXPECT_FALSE(fs::exists(dir / "00.png"));

  std::vector<Image> images;
  for (const fs::path& path : screens) images.push_back(read_png(path.string()));
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(screens[i].filename().string());
    const bool graphics = images[i].width == 640;
    // The condition picks one of the two allowed sizes: 640 x 350 in graphics or 720 x 400 in text
    // mode.
    EXPECT_TRUE(graphics ? images[i].height == 350 : images[i].width == 720 && images[i].height == 400);
    if (i > 0) {
      EXPECT_FALSE(images[i].pixels == images[i - 1].pixels) << "the same screen twice in a row";
    }
  }
  // The show starts in EGA graphics and stays in text mode from the terminal screen on.
  EXPECT_EQ(images.front().width, 640);
  EXPECT_EQ(images.back().width, 720);

  // Each scene is one of the held screens, sharply scaled to 4:3.
  for (const char* scene : {"scene-1-title-card.png", "scene-2-start-up-log.png", "scene-3-prompts.png",
                            "scene-4-terminal-screen.png", "scene-5-connection.png"}) {
    SCOPED_TRACE(scene);
    const Image picture = read_png((dir / scene).string());
    ASSERT_EQ(picture.width * 3, picture.height * 4);
    // The scene has to equal one held screen exactly after scaling. Once a match is found, the
    // rest are no longer scaled.
    bool is_a_held_screen = false;
    for (const Image& held : images)
      is_a_held_screen = is_a_held_screen ||
                         SharpScaler(held.width, held.height, picture.width, picture.height).scale(held).pixels ==
                             picture.pixels;
    EXPECT_TRUE(is_a_held_screen);
  }
  // Finding the scene among the screens does not tell which one it is, so the two ends are pinned:
  // scene 1 is the first screen and scene 5 the last.
  EXPECT_TRUE(read_png((dir / "scene-1-title-card.png").string()).pixels ==
              SharpScaler(640, 350, 1440, 1080).scale(images.front()).pixels);
  EXPECT_TRUE(read_png((dir / "scene-5-connection.png").string()).pixels ==
              SharpScaler(720, 400, 1440, 1080).scale(images.back()).pixels);
  fs::remove_all(dir);
}

TEST(Pictures, TitleCardByColourCountsPerCell) {
  const fs::path dir = run_pictures("");
  const Image card = read_png((dir / "01.png").string());
  ASSERT_EQ(card.width, 640);

  // The box in bright white on red.
  expect_text_at(card, 1, 3, "┌──────────────────────────────────────────────────────────────────────────┐"_cp, white, red);
  expect_text_at(card, 23, 3, "└──────────────────────────────────────────────────────────────────────────┘"_cp, white, red);
  for (int row = 2; row <= 22; ++row) {
    expect_text_at(card, row, 3, "│"_cp, white, red);
    expect_text_at(card, row, 78, "│"_cp, white, red);
  }
  // Nothing outside the box: the red background reaches every edge.
  expect_blank_rows(card, 24, 25, red);
  // A cell outside the box is 8 x 14 = 112 pixels, all red.
  for (int row = 1; row <= 23; ++row)
    for (int column : {1, 2, 79, 80}) EXPECT_EQ(cell_colours(card, row, column), (ColourCounts{{red, 112}}));

  // Both banners: block cells whole in white, edges in light green, nothing else.
  const auto count_banner = [&](int first_row, int& blocks, int& edges) {
    blocks = edges = 0;
    for (int row = first_row; row < first_row + 6; ++row)
      for (int column = 4; column <= 77; ++column) {
        const ColourCounts cell = cell_colours(card, row, column);
        if (cell == ColourCounts{{white, 112}}) ++blocks;
        else if (cell.size() == 2 && cell.contains(light_green) && cell.contains(red)) ++edges;
        else EXPECT_EQ(cell, (ColourCounts{{red, 112}})) << "row " << row << ", column " << column;
      }
  };
  int blocks = 0, edges = 0;
  count_banner(10, blocks, edges);
  // With 99 blocks and 89 edges, 444 - 188 = 256 cells are left empty.
  EXPECT_EQ(blocks, 99);
  EXPECT_EQ(edges, 89);
  static constexpr auto version_top_text =
      "          ██┐   ██┐         ██┐     ██┐  ██┐   ██████┐   ██████┐          "_cp;
  // The view only points at the text, which is static and so outlives it.
  const std::string_view version_top = version_top_text;
  for (std::size_t i = 0; i < version_top.size(); ++i) {
    // The full block 0xDB is white and the other glyphs light green. For the spaces the colour
    // chosen does not matter, since they have no lit pixels.
    const auto glyph = static_cast<std::uint8_t>(version_top[i]);
    EXPECT_EQ(cell_colours(card, 10, 4 + static_cast<int>(i)),
              glyph_colours(9, glyph, glyph == 0xDB ? white : light_green, red))
        << "row 10, column " << 4 + i;
  }
  count_banner(3, blocks, edges);
  EXPECT_GT(blocks, 7 * 10);
  EXPECT_GT(edges, 7 * 10);
  // The columns on both sides of the upper banner must be empty, so a banner that is shifted
  // sideways fails even when its counts are right.
  for (int row = 3; row <= 8; ++row)
    for (int column : {4, 5, 6, 7, 8, 75, 76, 77})
      EXPECT_EQ(cell_colours(card, row, column), (ColourCounts{{red, 112}})) << "row " << row << ", column " << column;

  // The notice in yellow and the credit block in light cyan, each within its columns.
  const auto expect_only_inside = [&](int row, int first, int last, Pixel fg) {
    int lit_cells = 0;
    for (int column = 4; column <= 77; ++column) {
      const ColourCounts cell = cell_colours(card, row, column);
      if (cell.contains(fg)) ++lit_cells;
      const bool inside = column >= first && column <= last;
      EXPECT_TRUE(cell == (ColourCounts{{red, 112}}) || (inside && cell.size() == 2 && cell.contains(fg)))
          << "row " << row << ", column " << column;
    }
    EXPECT_GT(lit_cells, 10) << "row " << row;
  };
  expect_only_inside(16, 6, 75, yellow);
  expect_only_inside(17, 7, 73, yellow);
  for (int row = 19; row <= 22; ++row) expect_only_inside(row, 28, 77, light_cyan);
  fs::remove_all(dir);
}

TEST(Pictures, TerminalScreenByColourCountsPerCell) {
  const fs::path dir = run_pictures("");
  // The first screen in text mode is the terminal screen as painted, before the connect command.
  Image screen;
  // The picture is read into the outer variable before its width is tested, so after the break it
  // is the first one in text mode. If there is none, the last graphics picture is left in it and
  // the check below stops the test.
  for (const fs::path& path : numbered_pictures(dir))
    if (screen = read_png(path.string()); screen.width == 720) break;
  ASSERT_EQ(screen.width, 720);

  expect_blank_rows(screen, 1, 3, black);
  // The double rule joins from edge to edge through the ninth columns.
  expect_text_at(screen, 4, 1, std::string(80, '\xCD'), white, blue);
  expect_blank_rows(screen, 5, 16, black);
  expect_text_at(screen, 17, 1, "■         ■         ■         ■         ■         ■         ■         ■        ■"_cp,
                 white, blue);
  expect_blank_rows(screen, 18, 21, black);
  // The status line on green: the fixed clock, and the blinking mail marker in its "on" half.
  expect_text_at(screen, 22, 1, "CONV> 1:QD3VTW                 -00-  ZEP MORL 1.43b   >MAIL<            12:34:56"_cp,
                 white, green);
  expect_text_at(screen, 23, 1, "          Fr:0864                         Us:70960  Ok:215504                   "_cp,
                 white, blue);
  expect_blank_rows(screen, 24, 25, black);
  fs::remove_all(dir);
}

TEST(Pictures, PromptsPictureShowsTheCallsignAnsweredAndTheNameAsked) {
  const fs::path dir = run_pictures("");
  // The last screen in EGA graphics is the second prompt, waiting for the name.
  Image prompts;
  // There is no break here, so each graphics picture replaces the one before and the last remains.
  for (const fs::path& path : numbered_pictures(dir))
    if (Image image = read_png(path.string()); image.width == 640) prompts = image;
  ASSERT_EQ(prompts.width, 640);

  // Filling the row up to 80 makes the check cover the cells after the text too: the first prompt
  // with its answer is 58 characters, so 22 blanks follow. The text may not be longer than 80, as
  // the unsigned subtraction would wrap round.
  const auto padded = [](std::string text) { return text.append(80 - text.size(), ' '); };
  expect_text_at(prompts, 16, 1, padded("ZEPMORL.CFG is Damaged! Please Enter Your Callsign: pa3xyz"), yellow, black);
  expect_text_at(prompts, 17, 1, padded("ZEPMORL.USR is Damaged! Please Enter Your Name: "), yellow, black);
  expect_blank_rows(prompts, 18, 25, black);
  EXPECT_TRUE(read_png((dir / "scene-3-prompts.png").string()).pixels ==
              SharpScaler(640, 350, 1440, 1080).scale(prompts).pixels);
  fs::remove_all(dir);
}

// The animation as a viewer plays it: each frame's whole picture, by a digest, and how long it stands.
std::vector<std::pair<std::uint64_t, int>> played_frames(const fs::path& gif) {
  std::ifstream in(gif, std::ios::binary);
  // The brackets around the first iterator are needed: without them the line would declare a
  // function instead of a vector.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::pair<std::uint64_t, int>> frames;
  pictures::decode_gif(bytes, [&](const Image& picture, PixelRect, int delay_cs) {
    std::uint64_t digest = 0xcbf29ce484222325u;
    // Each pixel is mixed in and then multiplied, so both its colour and its place change the
    // digest. The multiplication is meant to wrap at 64 bits. Keeping eight bytes instead of a
    // whole picture makes it cheap to hold every frame.
    for (Pixel p : picture.pixels) digest = (digest ^ p) * 0x100000001b3u;
    frames.emplace_back(digest, delay_cs);
  });
  return frames;
}

std::optional<testing::Cast> read_cast_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return testing::read_cast(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

TEST(Pictures, CommittedDocsMatchWhatTheProgramMakes) {
  const fs::path dir = run_pictures("--docs");
  const fs::path docs = ZEPMORL_DOCS_DIR;
  const char* regenerate = "regenerate them with ./scripts/pictures --docs and commit docs/";
  std::vector<std::string> made;
  for (const auto& entry : fs::directory_iterator(dir)) made.push_back(entry.path().filename().string());
  // Five files are expected, so a picture added to the program or dropped from it is noticed. The
  // loop goes by what was made just now.
  ASSERT_EQ(made.size(), 5u) << "the README shows the title card, the prompts, the connection, the animation "
                                "and links the recording";
  for (const std::string& name : made) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(docs / name)) << "docs/" << name << " is missing; " << regenerate;
    const std::string stale = "docs/" + name + " no longer holds what the picture program makes; " + regenerate;
    if (name.ends_with(".png")) {
      const Image committed = read_png((docs / name).string());
      const Image current = read_png((dir / name).string());
      // The decoded pixels are compared, not the file's bytes, so another way of compressing the
      // same picture does not count as a change.
      EXPECT_TRUE(committed.width == current.width && committed.height == current.height &&
                  committed.pixels == current.pixels)
          << stale;
    } else if (name.ends_with(".gif")) {
      EXPECT_LT(fs::file_size(docs / name), 1'000'000u);
      // Both the pictures and how long each one stands must agree, so a change in timing alone
      // also makes the file out of date.
      EXPECT_TRUE(played_frames(docs / name) == played_frames(dir / name)) << stale;
    } else {
      ASSERT_TRUE(name.ends_with(".cast")) << "an unexpected file";
      const auto committed = read_cast_file(docs / name), current = read_cast_file(dir / name);
      // Either file may fail to read as a recording, so both are checked before they are looked
      // into.
      ASSERT_TRUE(committed && current);
      EXPECT_EQ(committed->header, current->header) << stale;
      EXPECT_TRUE(committed->events == current->events) << stale;
    }
  }
  // A failed ASSERT returns before this line and leaves the folder in place, so the pictures can
  // still be looked at.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zepmorl
