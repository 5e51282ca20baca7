// Frames kept for the next renderer in the same state: every renderer drawing
// through the cache sends the bytes it would send alone, and ends in the state
// it would end in, whether a frame was found or drawn, shared by many visitors
// of the same frames or by one whose screen differs in a single cell.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "terminal/frame_cache.hpp"

namespace zepmorl {
namespace {

// A show's worth of frames: text in colours, line ends that scroll, clears,
// the graphics mode and its background, the cursor shown and hidden, a display
// written over. `odd_one` changes one cell of one frame.
struct Steps {
  explicit Steps(unsigned seed, int odd_one = -1) : random(seed), odd(odd_one) {}
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

  void frame(Screen& screen, int index) {
    const int kind = pick(0, 19);
    if (kind == 0) screen.clear_screen();
    else if (kind == 1) screen.set_mode(pick(0, 1) ? 9 : 0);
    else if (kind == 2) screen.set_colors(pick(0, 15), pick(0, 63));
    else if (kind == 3) screen.set_cursor_visible(pick(0, 1) == 1);
    else if (kind == 4) screen.mark_written_over();
    else if (kind < 8) {
      screen.move_cursor(pick(1, Screen::text_view_rows), pick(1, Screen::columns));
      for (int n = pick(1, 3); n > 0; --n) screen.line_end();
    }
    for (int n = pick(0, kind == 9 ? 400 : 30); n > 0; --n) {
      screen.set_colors(pick(0, 31), pick(0, 7));
      screen.move_cursor(pick(1, Screen::rows), pick(1, Screen::columns));
      screen.put(static_cast<std::uint8_t>(pick(0x20, 0xFE)));
    }
    if (index == odd) {
      screen.move_cursor(1, 1);
      screen.put(screen.at(1, 1).glyph == 'Q' ? 'R' : 'Q');
    }
  }
  std::mt19937 random;
  int odd;
};

struct Drawn {
  std::vector<std::string> bytes;
  std::vector<Renderer> states;
};

// What makes one visitor's frame 40 another's than the same cells would say.
enum class Twist { none, cursor_moved, cursor_shown, written_back, written_over, not_shown, repainted };

// Draws the frames as a console shows them: rendered, then marked shown.
Drawn draw(unsigned seed, TerminalKind kind, TerminalSize size, FrameCache* cache, int odd_one = -1,
           Twist twist = Twist::none) {
  Steps steps(seed, odd_one);
  Screen screen;
  Renderer renderer(kind);
  Drawn drawn;
  for (int i = 0; i < 120; ++i) {
    steps.frame(screen, i);
    if (i == 40) {
      const Position at = screen.cursor();
      const Cell first = screen.at(1, 1);
      switch (twist) {
        case Twist::none: case Twist::not_shown: break;
        case Twist::cursor_moved: screen.move_cursor(at.row == 1 && at.column == 1 ? 2 : 1, 1); break;
        case Twist::cursor_shown: screen.set_cursor_visible(!screen.cursor_visible()); break;
        case Twist::written_back:
          screen.move_cursor(1, 1);
          screen.put(first.glyph == 'W' ? 'V' : 'W');
          screen.move_cursor(1, 1);
          screen.set_colors(first.fg | (first.blink ? 16 : 0), first.bg);
          screen.put(first.glyph);
          break;
        case Twist::written_over: screen.mark_written_over(); break;
        case Twist::repainted: renderer.invalidate(); break;
      }
    }
    std::string out;
    if (cache) cache->render(renderer, screen, size, out);
    else renderer.render(screen, size, out);
    if (!(twist == Twist::not_shown && i == 39)) screen.mark_shown();
    drawn.bytes.push_back(out);
    drawn.states.push_back(renderer);
  }
  return drawn;
}

void expect_same(const Drawn& alone, const Drawn& cached) {
  ASSERT_EQ(alone.bytes.size(), cached.bytes.size());
  for (std::size_t i = 0; i < alone.bytes.size(); ++i) {
    ASSERT_EQ(alone.bytes[i], cached.bytes[i]) << "frame " << i;
    ASSERT_TRUE(alone.states[i] == cached.states[i]) << "frame " << i;
  }
}

TEST(FrameCache, EveryRendererThroughItSendsWhatItWouldAloneFoundOrDrawn) {
  const TerminalKind kinds[] = {{}, {ColorForm::xterm256, true, GlyphForm::utf8, false},
                                {ColorForm::ansi16, false, GlyphForm::cp437, false},
                                {ColorForm::ansi8, true, GlyphForm::ascii, true}};
  for (const TerminalKind& kind : kinds)
    for (const TerminalSize size : {TerminalSize{25, 80}, TerminalSize{24, 80}, TerminalSize{40, 100}}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind.colors)) + " " + std::to_string(size.rows) + "x" +
                   std::to_string(size.columns));
      const Drawn alone = draw(7, kind, size, nullptr);
      FrameCache cache(256, 0);
      // The first visitor fills the cache; the next ones find their frames in it.
      expect_same(alone, draw(7, kind, size, &cache));
      const auto first = cache.counts();
      EXPECT_EQ(first.found, 0u);
      expect_same(alone, draw(7, kind, size, &cache));
      EXPECT_GT(cache.counts().found, first.found + 100) << "the same frames again are found";
      // One cell different in one frame: that frame and the ones after it are its own.
      for (const int odd : {0, 40, 119}) expect_same(draw(7, kind, size, nullptr, odd), draw(7, kind, size, &cache, odd));
      // The same cells in frame 40, but not the same for the renderer: the cursor, the
      // marks, a display written over, a screen not shown as drawn, a renderer told to paint afresh.
      for (const Twist twist : {Twist::cursor_moved, Twist::cursor_shown, Twist::written_back, Twist::written_over,
                                Twist::not_shown, Twist::repainted}) {
        SCOPED_TRACE(static_cast<int>(twist));
        expect_same(draw(7, kind, size, nullptr, -1, twist), draw(7, kind, size, &cache, -1, twist));
      }
      // Another size of the same frames is drawn for that size.
      const TerminalSize other{size.rows + 1, size.columns};
      expect_same(draw(7, kind, other, nullptr), draw(7, kind, other, &cache));
    }
}

TEST(FrameCache, AFullCacheStillGivesEachItsOwnBytesAndSmallFramesStayOut) {
  const TerminalKind kind{ColorForm::xterm256, true, GlyphForm::utf8, false};
  const Drawn alone = draw(11, kind, {}, nullptr);
  // Too few places for the show's frames: each visitor still gets its own bytes.
  FrameCache small(5, 0);
  for (int visitor = 0; visitor < 3; ++visitor) expect_same(alone, draw(11, kind, {}, &small));
  // Only the large frames are kept, and only they are found; the very largest stay out too.
  FrameCache large_only(64, 2000, 16384);
  expect_same(alone, draw(11, kind, {}, &large_only));
  expect_same(alone, draw(11, kind, {}, &large_only));
  std::size_t large = 0;
  for (const std::string& bytes : alone.bytes) large += bytes.size() >= 2000 && bytes.size() <= 16384;
  ASSERT_GT(large, 0u);
  EXPECT_EQ(large_only.counts().found, large);
}

TEST(FrameCache, VisitorsOnManyThreadsShareIt) {
  const TerminalKind kind{ColorForm::rgb, true, GlyphForm::utf8, false};
  const Drawn alone = draw(3, kind, {}, nullptr);
  FrameCache cache(32, 0);
  std::vector<std::thread> visitors;
  std::vector<Drawn> drawn(8);
  for (std::size_t i = 0; i < drawn.size(); ++i)
    visitors.emplace_back([&, i] { drawn[i] = draw(3, kind, {}, &cache); });
  for (auto& visitor : visitors) visitor.join();
  for (const Drawn& d : drawn) expect_same(alone, d);
  EXPECT_GT(cache.counts().found, 0u);
}

}  // namespace
}  // namespace zepmorl
