// The show in motion: the timeline it is played on, the animated GIF decoded
// and compared with the monitor's picture at each moment, and the terminal
// recording replayed into a terminal emulator.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include "console/cp437.hpp"
#include "pictures/animation.hpp"
#include "pictures/cast.hpp"
#include "pictures/gif.hpp"
#include "pictures/show_timeline.hpp"
#include "pixels/raster.hpp"
#include "pixels/sharp_scale.hpp"
#include "support/cast_reader.hpp"
#include "support/screen_text.hpp"
#include "support/vterm_replay.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono;
using pictures::ShowTimeline;

const ShowTimeline& timeline() {
  // The show is played once, at the first call, and all tests in the process share that result. It
  // is const so that no test can change what the next one sees.
  static const ShowTimeline played = pictures::play_timeline();
  return played;
}

// The screen the show stood on at t: the last one presented by then.
const Screen& screen_at(const ShowTimeline& t, nanoseconds at) {
  // upper_bound finds the first screen later than the given time, and the one before it is the
  // answer. With screens at 0 and 1800 ms, 1799 gives the first and 1800 the second; of several
  // presented at the same time the last wins. The time must not lie before the first screen, or
  // there would be nothing to step back to.
  const auto after = std::upper_bound(t.shown.begin(), t.shown.end(), at,
                                      [](nanoseconds a, const pictures::Shown& s) { return a < s.at; });
  return std::prev(after)->screen;
}

// What the monitor showed at t, scaled to the animation's size, drawn afresh.
Image picture_at(const ShowTimeline& t, nanoseconds at) {
  // A new raster for each call leaves nothing from an earlier screen in the picture. The scaler
  // takes its source size from the image, since the show changes between graphics and text mode.
  Raster raster;
  raster.draw(screen_at(t, at), phases_at(at));
  const Image& native = raster.image();
  return SharpScaler(native.width, native.height, pictures::animation_width, pictures::animation_height).scale(native);
}

TEST(ShowTimeline, AnswersAppearLetterByLetterAtTheTypingPace) {
  const ShowTimeline& t = timeline();
  const std::string prompt = "ZEPMORL.CFG is Damaged! Please Enter Your Callsign: ";
  const std::vector<pictures::Keystroke> typing = pictures::typed_answers();
  // Each echo is presented when its key comes, its key's delay after the one before.
  nanoseconds expected_at{-1};
  for (std::size_t letters = 0; letters <= 6; ++letters) {
    SCOPED_TRACE(letters);
    std::string wanted = prompt + std::string("pa3xyz").substr(0, letters);
    // With no letters typed the wanted text ends in the prompt's own space, which has to go
    // because row_of() gives the row without it.
    if (wanted.ends_with(' ')) wanted.pop_back();
    // A text can stand on several screens in a row, as when another row changes, so the first
    // match is the one that gives the time of the echo.
    const auto shown = std::find_if(t.shown.begin(), t.shown.end(),
                                    [&](const pictures::Shown& s) { return testing::row_of(s.screen, 16) == wanted; });
    ASSERT_NE(shown, t.shown.end());
    if (letters > 0) {
      EXPECT_EQ(shown->at, expected_at + typing[letters - 1].after) << "first shown at " << shown->at.count();
    }
    // Each echo is measured from the one before it as found, not from the start of typing, so the
    // check is on each key's own delay.
    if (letters < 6) expected_at = shown->at;
    EXPECT_EQ(shown->screen.cursor_visible(), true);
  }
  // The title card stands for its pause, 900000 passes; the prompts beep once each.
  EXPECT_EQ(t.shown.at(0).at, nanoseconds{});
  const auto card_end = std::find_if(t.shown.begin(), t.shown.end(),
                                     [&](const pictures::Shown& s) { return s.at > nanoseconds{}; });
  ASSERT_NE(card_end, t.shown.end());
  // 900000 passes in 1800 ms makes 2 microseconds a pass.
  EXPECT_EQ(card_end->at, milliseconds(1800));
  int bells = 0;
  for (const pictures::Shown& s : t.shown) bells += s.bells;
  EXPECT_EQ(bells, 2);
  EXPECT_EQ(testing::row_of(t.shown.back().screen, 1), "ZEP MORL simulatie, geschreven door QF2KLR te Hoxdam");
}

TEST(Animation, EveryFrameShowsTheMonitorsPictureAtItsMomentInExactColours) {
  const ShowTimeline& t = timeline();
  const std::vector<pictures::Moment> moments = pictures::moments_of(t);
  const std::vector<std::uint8_t> gif = pictures::make_animation(t);
  EXPECT_LT(gif.size(), 1'000'000u);

  // The start of the current frame is the sum of the delays before it. Kept as a whole number of
  // hundredths, it gathers no rounding error over the animation.
  std::int64_t start_cs = 0;
  int frame = 0, short_delays = 0, mismatches = 0, moments_seen = 0;
  // Only the first five differences are written out, since one wrong colour could spoil every
  // frame. The lambda holds frame and start_cs by reference, so each message names the frame being
  // decoded at that time.
  const auto expect_same = [&](const Image& got, nanoseconds at, const char* what) {
    const Image wanted = picture_at(t, at);
    if (got.pixels != wanted.pixels && ++mismatches <= 5)
      ADD_FAILURE() << "frame " << frame << " (from " << start_cs << " cs) differs from the " << what << " at "
                    << duration_cast<milliseconds>(at).count() << " ms";
  };
  const pictures::GifInfo info = pictures::decode_gif(gif, [&](const Image& picture, PixelRect, int delay_cs) {
    if (delay_cs < 2) ++short_delays;
    // A frame covers its start but not its end, so neighbouring frames share no time. The look 5
    // ms in allows for rounding: a moment at 1804 ms starts its frame at 180 hundredths, which is
    // 1800 ms, and at 1805 ms its picture is due.
    const nanoseconds from = milliseconds(start_cs * 10), until = milliseconds((start_cs + delay_cs) * 10);
    // Rounded to the hundredth, a frame's start lies within 5 ms of its moment.
    expect_same(picture, from + milliseconds(5), "picture just after its start");
    // Every moment held for 30 ms or more shows in the frame under its middle.
    for (std::size_t k = 0; k < moments.size(); ++k) {
      // A moment lasts until the next one; the last has no next and lasts until the show ends.
      const nanoseconds end = k + 1 < moments.size() ? moments[k + 1].at : pictures::end_of(t);
      const nanoseconds middle = (moments[k].at + end) / 2;
      // Frames join without gaps, so the middle of a long moment falls in exactly one of them and
      // is counted once. Shorter moments are left out of the count.
      if (end - moments[k].at >= milliseconds(30) && middle >= from && middle < until) {
        expect_same(picture, middle, "moment held");
        ++moments_seen;
      }
    }
    start_cs += delay_cs;
    ++frame;
  });
  EXPECT_EQ(info.width, pictures::animation_width);
  EXPECT_EQ(info.width * 3, info.height * 4);
  EXPECT_TRUE(info.loops_forever);
  EXPECT_EQ(short_delays, 0) << "browsers show a delay under 2 hundredths as a tenth of a second";
  // Adding half a hundredth before dividing rounds to the nearest one: 1236 ms gives 124, not 123.
  EXPECT_EQ(start_cs, (pictures::end_of(t).count() + 5'000'000) / 10'000'000) << "the frames add up to the show's length";
  // The index comes from the element's address, so the lambda must take it by reference and the
  // moments must lie in one block, as in a vector. The total is what moments_seen has to reach,
  // which shows that no long moment was skipped.
  const auto long_moments = std::count_if(moments.begin(), moments.end(), [&](const pictures::Moment& m) {
    const auto k = static_cast<std::size_t>(&m - moments.data());
    const nanoseconds end = k + 1 < moments.size() ? moments[k + 1].at : pictures::end_of(t);
    return end - m.at >= milliseconds(30);
  });
  EXPECT_EQ(moments_seen, long_moments);
  // The blinking mail notice and the prompts' cursor make most of the moments.
  EXPECT_GT(frame, 100);
}

TEST(Animation, FramesStoreOnlyTheRectangleThatChanged) {
  const std::vector<pictures::GifFrame> frames = pictures::animation_frames(timeline());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().rect, (PixelRect{0, 0, pictures::animation_width, pictures::animation_height}));
  // This picture is built up as a viewer would do it, by laying each frame's stored pixels over
  // what was there. The first frame has nothing to be compared with, so its pixels are only
  // copied.
  Image before(pictures::animation_width, pictures::animation_height);
  std::size_t stored = 0, whole = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const pictures::GifFrame& f = frames[i];
    stored += f.pixels.size();
    whole += static_cast<std::size_t>(pictures::animation_width) * pictures::animation_height;
    // The rectangle is tight: its first and last rows and columns each hold a changed pixel.
    bool top = false, bottom = false, left = false, right = false;
    for (int y = 0; y < f.rect.height; ++y)
      for (int x = 0; x < f.rect.width; ++x) {
        const Pixel p = f.pixels[static_cast<std::size_t>(y * f.rect.width + x)];
        // Inside the rectangle a pixel may be marked as unchanged; it keeps the old colour and
        // does not count towards the edges.
        if (p == pictures::unchanged_pixel) continue;
        if (i > 0) {
          EXPECT_NE(p, before.at(f.rect.x + x, f.rect.y + y)) << "a pixel stored that did not change";
        }
        before.at(f.rect.x + x, f.rect.y + y) = p;
        top |= y == 0, bottom |= y == f.rect.height - 1, left |= x == 0, right |= x == f.rect.width - 1;
      }
    // A frame in which nothing changed would fail here as well, as it touches none of its four
    // edges.
    EXPECT_TRUE(top && bottom && left && right);
  }
  // The sum counts whole rectangles, pixels marked unchanged included, and must still stay under a
  // tenth of full frames.
  EXPECT_LT(stored * 10, whole) << "frames should hold a small part of the picture on the whole";
}

TEST(Animation, TooManyColoursOrABadFirstFrameIsRefused) {
  pictures::GifFrame many{{0, 0, 16, 16}, {}, 10};
  // This makes 256 different greys, from 0x000000 to 0xFFFFFF, one for each of the 16 x 16 pixels.
  // They are refused although a GIF colour table has room for 256 entries.
  for (Pixel p = 0; p < 256; ++p) many.pixels.push_back(p * 0x010101u);
  EXPECT_THROW(pictures::encode_gif(16, 16, {many}), pictures::GifError);
  // The first frame has to cover the whole picture, since there is no earlier one to show around
  // it. For the same reason it may not hold an unchanged pixel, as the next frame does at row 1,
  // column 1 (17 = 16 + 1), counted from 0.
  const pictures::GifFrame partial{{1, 1, 2, 2}, std::vector<Pixel>(4, 0x123456u), 10};
  EXPECT_THROW(pictures::encode_gif(16, 16, {partial}), pictures::GifError);
  pictures::GifFrame holed{{0, 0, 16, 16}, std::vector<Pixel>(256, 0x123456u), 10};
  holed.pixels[17] = pictures::unchanged_pixel;
  EXPECT_THROW(pictures::encode_gif(16, 16, {holed}), pictures::GifError);
  // Six bytes are the signature and nothing more, so the decoder must notice that the data ends
  // before the picture's size.
  EXPECT_THROW(pictures::decode_gif({'G', 'I', 'F', '8', '9', 'a'}, [](const Image&, PixelRect, int) {}),
               pictures::GifError);
}

// In code page 437 these three codes all show as an empty cell, though only 0x20 is the plain
// space.
bool is_blank(std::uint8_t glyph) { return glyph == 0x00 || glyph == 0x20 || glyph == 0xFF; }

// How many cells of the terminal differ from the screen as a person sees it.
int cells_unlike(const testing::VtermReplay& term, const Screen& screen) {
  int unlike = 0;
  for (int row = 1; row <= Screen::rows; ++row)
    for (int column = 1; column <= Screen::columns; ++column) {
      const testing::VtermCell got = term.cell(row, column);
      const Cell& cell = screen.at(row, column);
      // The background must match in each cell. An empty cell shows no letter, so there the
      // foreground and blinking may differ and the terminal need only hold a space; for other
      // characters both must match too.
      const bool same = got.bg == screen.color(cell.bg) &&
                        (is_blank(cell.glyph) ? got.ch == U' '
                                              : got.ch == cp437::to_unicode(cell.glyph) &&
                                                    got.fg == screen.color(cell.fg) && got.blink == cell.blink);
      unlike += same ? 0 : 1;
    }
  return unlike;
}

TEST(Cast, ReplayedIntoATerminalShowsEachScreenAtItsTime) {
  const ShowTimeline& t = timeline();
  std::string why;
  const auto cast = testing::read_cast(pictures::make_cast(t), &why);
  ASSERT_TRUE(cast) << "not an output event: " << why;
  EXPECT_NE(cast->header.find("\"version\": 2"), std::string::npos) << cast->header;
  EXPECT_NE(cast->header.find("\"width\": 80, \"height\": 25"), std::string::npos) << cast->header;
  ASSERT_GT(cast->events.size(), 20u);

  testing::VtermReplay term(Screen::rows, Screen::columns);
  std::set<std::int64_t> shown_times;
  for (const pictures::Shown& s : t.shown) shown_times.insert(s.at.count());
  double last = 0;
  int bells = 0;
  for (std::size_t i = 0; i < cast->events.size(); ++i) {
    const testing::CastEvent& e = cast->events[i];
    SCOPED_TRACE("event " + std::to_string(i) + " at " + std::to_string(e.seconds) + " s");
    EXPECT_GE(e.seconds, last);
    last = e.seconds;
    // The recording gives seconds as a decimal fraction, so the half added rounds to the nearest
    // nanosecond instead of cutting off.
    const auto at = nanoseconds(static_cast<std::int64_t>(e.seconds * 1e9 + 0.5));
    // The search starts 1000 ns early and accepts a screen up to 1000 ns late, so a time rounded
    // to the microsecond still finds its screen.
    const auto near = shown_times.lower_bound(at.count() - 1000);
    EXPECT_TRUE(near != shown_times.end() && *near <= at.count() + 1000) << "sent when the show presented nothing";
    bells += static_cast<int>(std::count(e.bytes.begin(), e.bytes.end(), '\a'));
    term.feed(e.bytes);
    // Once everything sent at one moment is in, the terminal shows that moment's screen.
    if (i + 1 == cast->events.size() || cast->events[i + 1].seconds != e.seconds) {
      // The extra microsecond makes up for a time rounded down: without it the search could fall
      // just before the moment and give the previous screen. Events of the same time are fed
      // first, because one screen may be sent in several parts.
      EXPECT_EQ(cells_unlike(term, screen_at(t, at + microseconds(1))), 0);
    }
  }
  EXPECT_EQ(bells, 2);
  EXPECT_DOUBLE_EQ(last, static_cast<double>(t.shown.back().at.count()) / 1e9);
  // The terminal is given back: the cursor shown again.
  EXPECT_TRUE(term.cursor_visible());
}

}  // namespace
}  // namespace zepmorl
