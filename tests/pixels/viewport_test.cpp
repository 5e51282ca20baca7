/*
 * Checks incremental drawing by comparing it with drawing from nothing. A screen is changed and
 * drawn through a viewport, which returns the rectangles it wrote; these are compared with
 * hand-worked ones, and the resulting pixels with those of a newly made viewport. The tests also
 * draw into buffers the caller owns, with and without padding at the row ends, and change the
 * output's size or the picture's place between draws. Since a viewport's draws depend on what it
 * drew before, the order of the calls is part of what is tested.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "console/cp437.hpp"
#include "console/screen.hpp"
#include "pixels/viewport.hpp"

namespace zepmorl {
namespace {

// With the cursor phase off, moving the cursor adds no rectangle of its own, so steps drawn with
// this expect just the cells whose text or blink changed.
const Phases plain{.blink_on = true, .cursor_on = false};

// Mode 0 at exactly twice its size, set in from the output's corner, so a cell's
// pixels are a rectangle known without the scaler: 18 x 32 from the picture's origin.
constexpr int output_width = 1540, output_height = 900;
constexpr PixelRect doubled{50, 40, 1440, 800};
constexpr PixelRect whole_output{0, 0, output_width, output_height};

// Rows and columns count from 1 and last_column is included, so cells(10, 20, 20) is x = 50 + 19 *
// 18 = 392, y = 40 + 9 * 32 = 328, 18 wide and 32 high.
PixelRect cells(int row, int first_column, int last_column) {
  return {doubled.x + (first_column - 1) * 18, doubled.y + (row - 1) * 32, (last_column - first_column + 1) * 18, 32};
}

// One change and the draw after it. The expected rectangles are compared in order as well as in
// value.
struct Step {
  const char* name;
  std::function<void(Screen&)> change;
  Phases phases;
  std::vector<PixelRect> expected;
};

// Right and bottom edges are exclusive, so neighbouring rectangles share no pixel.
bool inside(const std::vector<PixelRect>& rects, int x, int y) {
  for (const PixelRect& r : rects)
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
  return false;
}

TEST(Viewport, WritesOnlyWhatChangedAndEndsAsAFreshDraw) {
  // The steps build on each other: the blinking cell written at 8, 8 is what the two later phase
  // steps expect to be redrawn. Moving or removing a step changes what the following ones must
  // expect.
  const std::vector<Step> steps = {
      {"the first draw writes the whole output", [](Screen&) {}, plain, {whole_output}},
      {"an unchanged screen writes nothing", [](Screen&) {}, plain, {}},
      {"one cell: exactly its scaled rectangle", [](Screen& s) { s.move_cursor(10, 20); s.write_text("x"_cp); }, plain,
       {cells(10, 20, 20)}},
      {"the corner cells", [](Screen& s) { s.move_cursor(1, 1); s.write_text("a"_cp); s.move_cursor(25, 80); s.write_text("b"_cp); },
       plain, {cells(1, 1, 1), cells(25, 80, 80)}},
      {"a blinking cell and a plain one", [](Screen& s) {
         // Adding 16 to the foreground makes the cell blink; the next write goes back to a plain
         // 7, so only the first cell may react when the blink phase turns.
         s.set_colors(16 + 12, 0); s.move_cursor(8, 8); s.write_text("!"_cp);
         s.set_colors(7, 0); s.move_cursor(15, 3); s.write_text("y"_cp);
       }, plain, {cells(8, 8, 8), cells(15, 3, 3)}},
      {"the blink's off half: only the blinking cell", [](Screen&) {}, {.blink_on = false, .cursor_on = false},
       {cells(8, 8, 8)}},
      {"the cursor shown in its on half: only its cell", [](Screen& s) { s.move_cursor(12, 40); s.set_cursor_visible(true); },
       {.blink_on = false, .cursor_on = true}, {cells(12, 40, 40)}},
      {"both phases turn: the blinking cell and the cursor's", [](Screen&) {}, plain,
       {cells(8, 8, 8), cells(12, 40, 40)}},
      {"a mode change writes the whole output", [](Screen& s) { s.set_mode(9); s.write_text("hello"_cp); }, plain,
       {whole_output}},
      {"mode 9: one letter, within its row", [](Screen& s) { s.move_cursor(5, 5); s.write_text("Q"_cp); }, plain,
       {}},  // its rectangle is checked below against the pixels, the scale being no whole factor
      {"back to mode 0: the whole output", [](Screen& s) { s.set_mode(0); }, plain, {whole_output}},
  };
  Screen screen;
  Viewport viewport(output_width, output_height, doubled);
  Image before;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(screen);
    const std::vector<PixelRect> written = viewport.draw(screen, step.phases);
    // In mode 0 an empty list means that nothing may be written. In mode 9 it means that the
    // rectangle is checked by bounds instead.
    if (screen.mode() == 0 || !step.expected.empty()) {
      EXPECT_EQ(written, step.expected);
    } else {
      // Asserted, not just expected, because the checks below index the first rectangle.
      ASSERT_EQ(written.size(), 1u);
      // Row 5 of mode 9 is source rows 56-69, 800/350 target pixels each; one pixel of blend either side at most.
      EXPECT_GE(written[0].y, doubled.y + 56 * 800 / 350 - 1);
      // Source row 70 is the first past the letter: 70 * 800 / 350 = 160, so the rectangle must
      // end by 40 + 160 + 2 = 202.
      EXPECT_LE(written[0].y + written[0].height, doubled.y + 70 * 800 / 350 + 2);
      // A column is 1440 / 80 = 18 pixels wide, so the limit of 54 leaves room for blending but
      // fails if the whole row is rewritten.
      EXPECT_LT(written[0].width, 3 * 1440 / 80);
    }
    // A viewport that has drawn nothing has to draw everything, so its frame is a reference that
    // no stale pixel can have reached.
    Viewport fresh(output_width, output_height, doubled);
    fresh.draw(screen, step.phases);
    ASSERT_EQ(viewport.frame().pixels.size(), fresh.frame().pixels.size());
    EXPECT_TRUE(viewport.frame().pixels == fresh.frame().pixels) << "the output differs from a fresh draw";
    // There is no earlier frame to compare with at the first step.
    if (!before.pixels.empty()) {
      // Counts pixels that differ from the previous step's frame yet lie in no returned rectangle.
      // A caller that copies just those rectangles to its window would miss them.
      int moved = 0;
      for (int y = 0; y < output_height; ++y)
        for (int x = 0; x < output_width; ++x) moved += !inside(written, x, y) && before.at(x, y) != fresh.frame().at(x, y);
      EXPECT_EQ(moved, 0) << "pixels changed outside the rectangles given";
    }
    before = viewport.frame();
  }
}

TEST(Viewport, BlackAroundThePictureAndTheSameIntoAPaddedTarget) {
  Screen screen;
  screen.set_colors(15, 1);
  // Clearing comes after the colours are set, so that the blue background fills the screen out to
  // the edges probed below.
  screen.clear_screen();
  screen.write_text("ZEP"_cp);
  const struct {
    const char* name;
    int width, height;
    PixelRect picture;
  } outputs[] = {
      {"bars left and right", 1000, 500, {167, 0, 666, 500}},
      {"bars above and below", 600, 700, {0, 125, 600, 450}},
  };
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.name);
    // Into a target that holds something else, as a window's surface may.
    std::vector<Pixel> target(static_cast<std::size_t>(o.width) * o.height, 0xDEADBEEF);
    Viewport fitted = Viewport::fitted(o.width, o.height);
    fitted.draw(screen, plain, target.data(), o.width);
    const PixelRect p = fitted.picture();
    ASSERT_EQ(p, o.picture);
    const auto at = [&](int x, int y) { return target[static_cast<std::size_t>(y) * o.width + x]; };
    for (int y = 0; y < o.height; ++y)
      for (int x = 0; x < o.width; ++x)
        if (x < p.x || x >= p.x + p.width || y < p.y || y >= p.y + p.height) {
          // Zero rather than the filler value shows that the bars are really written, not left as
          // they were.
          ASSERT_EQ(at(x, y), 0u) << x << "," << y;
        }
    EXPECT_EQ(at(p.x + p.width / 2, p.y + p.height - 1), 0x0000AAu) << "the blue background reaches the picture's edge";
    EXPECT_EQ(at(p.x + p.width / 2, p.y), 0x0000AAu) << "and its top";
  }

  Viewport own = Viewport::fitted(1000, 500);
  own.draw(screen, plain);
  // A target with its own pitch, as a window's surface has, gets the same pixels.
  constexpr int pitch = 1024;
  std::vector<Pixel> target(static_cast<std::size_t>(pitch) * 500, 0xDEADBEEF);
  Viewport padded = Viewport::fitted(1000, 500);
  // The returned rectangle is 1000 wide, not 1024: the pitch only spaces the rows, and the 24
  // pixels ending each one must keep their filler.
  const std::vector<PixelRect> written = padded.draw(screen, plain, target.data(), pitch);
  EXPECT_EQ(written, (std::vector<PixelRect>{{0, 0, 1000, 500}}));
  for (int y = 0; y < 500; ++y) {
    for (int x = 0; x < 1000; ++x) ASSERT_EQ(target[static_cast<std::size_t>(y * pitch + x)], own.frame().at(x, y));
    for (int x = 1000; x < pitch; ++x) ASSERT_EQ(target[static_cast<std::size_t>(y * pitch + x)], 0xDEADBEEFu) << "wrote past the row";
  }
  // Its own frame, first drawn after the caller's target, is drawn whole too.
  EXPECT_EQ(padded.draw(screen, plain), (std::vector<PixelRect>{{0, 0, 1000, 500}}));
  EXPECT_TRUE(padded.frame().pixels == own.frame().pixels) << "its own frame not drawn whole";
}

TEST(Viewport, FitsThePictureAt4To3AndRedrawsWhenTheOutputChanges) {
  struct Fit {
    int width, height;
    PixelRect picture;
  };
  // Sizes round down and so do the offsets: 801 x 600 leaves one spare column, and 1 / 2 puts the
  // picture at 0. At 1 x 1 the height 3 / 4 rounds to 0, a picture without rows, yet the output's
  // one pixel is still drawn.
  const Fit fits[] = {
      {640, 480, {0, 0, 640, 480}},        {1280, 1024, {0, 32, 1280, 960}}, {1920, 1080, {240, 0, 1440, 1080}},
      {801, 600, {0, 0, 800, 600}},        {800, 700, {0, 50, 800, 600}},    {800, 640, {0, 20, 800, 600}},
      {100, 100, {0, 12, 100, 75}},
      {3, 1, {1, 0, 1, 1}},                {1, 1, {0, 0, 1, 0}},
  };
  Screen screen;
  screen.write_text("4:3"_cp);
  // One viewport goes through all the sizes, so each whole redraw must come from the change of
  // output, not from a new object.
  Viewport viewport;
  for (const Fit& fit : fits) {
    SCOPED_TRACE(std::to_string(fit.width) + " x " + std::to_string(fit.height));
    viewport.set_fitted_output(fit.width, fit.height);
    EXPECT_EQ(viewport.picture(), fit.picture);
    EXPECT_EQ(viewport.draw(screen, plain), (std::vector<PixelRect>{{0, 0, fit.width, fit.height}}));
    EXPECT_EQ(viewport.frame().width, fit.width);
    EXPECT_EQ(viewport.frame().height, fit.height);
    EXPECT_TRUE(viewport.draw(screen, plain).empty());
    viewport.set_fitted_output(fit.width, fit.height);
    EXPECT_TRUE(viewport.draw(screen, plain).empty()) << "the same output again is no change";
    viewport.redraw_all();
    EXPECT_EQ(viewport.draw(screen, plain), (std::vector<PixelRect>{{0, 0, fit.width, fit.height}}));
  }
  // An output without pixels, as a minimised window has, is drawn nothing.
  for (const auto& [width, height] : {std::pair{0, 0}, std::pair{0, 10}, std::pair{10, 0}}) {
    viewport.set_fitted_output(width, height);
    EXPECT_TRUE(viewport.draw(screen, plain).empty()) << width << " x " << height;
  }
  // The same output with the picture set elsewhere in it is a change too.
  viewport.set_output(640, 480, {0, 0, 640, 480});
  // Drawn first so that nothing is pending and the redraw below can only come from the moved
  // picture.
  viewport.draw(screen, plain);
  viewport.set_output(640, 480, {64, 48, 512, 384});
  EXPECT_EQ(viewport.picture(), (PixelRect{64, 48, 512, 384}));
  EXPECT_EQ(viewport.draw(screen, plain), (std::vector<PixelRect>{{0, 0, 640, 480}}));
  // The point 10, 10 lay in the old picture but is outside the new one, which starts at 64, 48.
  EXPECT_EQ(viewport.frame().at(10, 10), 0u) << "black where the picture was";
}

}  // namespace
}  // namespace zepmorl
