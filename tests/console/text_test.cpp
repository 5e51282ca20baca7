/*
 * Checks the console's small text helpers: clock text, upper-casing, pause lengths and code page
 * 437 conversion, mostly as tables of input and expected output. Only the pause test needs a
 * device. There the console writes to a recording device, and the test then reads back the pauses
 * it noted and the screen held at each one. The tests share no state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "console/console.hpp"
#include "console/cp437.hpp"
#include "console/time_text.hpp"
#include "console/pause.hpp"
#include "harness/recording_device.hpp"
#include "support/screen_text.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono;

// Half a second rounds up and the carry can run through every field: 09:59:59.700 gives 10:00:00,
// and 23:59:59.500 wraps to 00:00:00, not 24:00:00.
TEST(TimeText, RoundsToTheNearestSecond) {
  const struct {
    nanoseconds at;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "00:00:00"},
      {hours(12) + minutes(34) + seconds(56) + milliseconds(499), "12:34:56"},
      {hours(12) + minutes(34) + seconds(56) + milliseconds(500), "12:34:57"},
      {hours(9) + minutes(59) + seconds(59) + milliseconds(700), "10:00:00"},
      {hours(23) + minutes(59) + seconds(59) + milliseconds(499), "23:59:59"},
      {hours(23) + minutes(59) + seconds(59) + milliseconds(500), "00:00:00"},
      {hours(23) + minutes(59) + seconds(59) + nanoseconds(999'999'999), "00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_text_at(c.at), c.text);
}

TEST(ToUpper, ChangesOnlyAToZ) {
  EXPECT_EQ(to_upper("pa3xyz/p"), "PA3XYZ/P");
  EXPECT_EQ(to_upper("Mixed Case {}`@[]"), "MIXED CASE {}`@[]");
  // Bytes above 0x7F must come back unchanged while the plain t between them is raised.
  const std::string accented = "\x82t\x81";  // é t ü in code page 437
  EXPECT_EQ(to_upper(accented), "\x82T\x81");
  EXPECT_EQ(to_upper(""), "");
}

TEST(PausePasses, WholePartOfTheCountOrNone) {
  // The fraction is cut off, not rounded, so 0.999 gives 0 passes; negative counts and NaN give 0
  // too.
  const struct {
    float count;
    std::uint64_t passes;
  } cases[] = {
      {-5.0f, 0},
      {0.0f, 0},
      {0.999f, 0},
      {1.0f, 1},
      {1.5f, 1},
      {252000.015625f, 252000},
      {1219882.0f, 1219882},
      // A single-precision counter stalls at 2^24; these must still end.
      {16777216.0f, 16777216},
      {3.0e7f, 30000000},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(passes_for(c.count), c.passes) << c.count;
}

TEST(Pause, ShowsTheScreenAsItStandsThenWaitsItsPassesWithKeysKeptQueued) {
  harness::RecordingDevice device;
  Console console(device);
  const Pause pause(console);
  const SteadyTime start = device.now();
  console.write_text("one");
  device.type_ahead("k");
  // 3.5 makes three passes. The later 0.5 makes none, yet still reaches the device as a pause of
  // zero length.
  pause(3.5f);
  console.write_text(" two");
  pause(0.5f);
  EXPECT_EQ(device.now() - start, 3 * pass_duration);
  EXPECT_EQ(device.pauses(), (std::vector<nanoseconds>{3 * pass_duration, nanoseconds(0)}));
  const auto held = device.held_at(harness::DeviceCall::Kind::pause);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(testing::row_of(held[0], 1), "one");
  EXPECT_EQ(testing::row_of(held[1], 1), "one two");
  EXPECT_EQ(console.keys(), KeyQueue{Key::character('k')}) << "a key typed during a pause waits for the next prompt";
}

TEST(Cp437, EveryByteRoundTripsThroughUnicode) {
  // Starts at 1 because 0x00 becomes a space, and a space has to map back to 0x20.
  for (int b = 1; b < 256; ++b) {
    const auto back = cp437::from_unicode(cp437::to_unicode(static_cast<std::uint8_t>(b)));
    ASSERT_TRUE(back.has_value()) << b;
    EXPECT_EQ(*back, b) << b;
  }
  EXPECT_EQ(cp437::to_unicode(0x00), U' ');
  EXPECT_EQ(cp437::to_unicode(0x01), U'☺');
  EXPECT_EQ(cp437::to_unicode(0x7F), U'⌂');
  EXPECT_FALSE(cp437::from_unicode(U'€').has_value());
  EXPECT_FALSE(cp437::from_unicode(U'\n').has_value());
}

TEST(Cp437, LiteralsBecomeCodePageBytesAtCompileTime) {
  constexpr auto glyphs = "█═■┌┐└┘─│é"_cp;
  static_assert(std::string_view(glyphs) == "\xDB\xCD\xFE\xDA\xBF\xC0\xD9\xC4\xB3\x82");
  EXPECT_EQ(cp437::to_utf8(glyphs), "█═■┌┐└┘─│é");
}

}  // namespace
}  // namespace zepmorl
