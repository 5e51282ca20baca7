/*
 * Plays the show on a FakeDevice and checks its screens, its beeps and its pauses, the last
 * against fixed numbers of passes. Keys are queued before the Console is built, and their number
 * decides how far the show gets: enough of them bring play_show to its end, too few make run_show
 * throw InputEnded. After a throw the tests look at the device's last_frame, after a normal return
 * at the console's own screen.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "console/console.hpp"
#include "console/pause.hpp"
#include "show/show.hpp"
#include "support/fake_device.hpp"
#include "support/screen_text.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono;
using testing::FakeDevice;
using testing::row_of;

// Divides bare counts, so the result is in passes only as long as pass_duration counts
// microseconds too. The division is whole-number: a pause that is not an exact multiple is rounded
// down.
std::vector<long long> passes_of(const FakeDevice& device) {
  std::vector<long long> passes;
  for (auto d : device.pauses) passes.push_back(duration_cast<microseconds>(d).count() / pass_duration.count());
  return passes;
}

TEST(Show, KeysTypedBeforeTheFirstPromptPlayItThroughToTheCreditLine) {
  FakeDevice device;
  device.type("pa3xyz\rJan\r ");
  Console console(device);
  EXPECT_EQ(play_show(console), 0);

  const Screen& s = console.screen();
  EXPECT_EQ(s.mode(), 0);
  EXPECT_NE(row_of(s, 1), "");
  EXPECT_LE(row_of(s, 1).size(), 80u);
  for (int row = 2; row <= Screen::rows; ++row) EXPECT_EQ(row_of(s, row), "") << "row " << row;
  EXPECT_EQ(s.at(1, 1).fg, 15);
  EXPECT_EQ(s.at(1, 1).bg, 0);
  EXPECT_EQ(s.cursor(), (Position{2, 1}));
  EXPECT_TRUE(s.cursor_visible());
  EXPECT_TRUE(console.keys().empty());
}

TEST(Show, NineteenPausesInOrderAndTheTwoBeepsBetween) {
  FakeDevice device;
  device.type("pa3xyz\rJan\r ");
  Console console(device);
  play_show(console);
  // The first four, 900000 and three of 300000, come before the prompts; the other fifteen follow
  // the answers.
  const std::vector<long long> expected = {900000, 300000, 300000, 300000,  300000, 300000, 300000,
                                           300000, 300000, 300000, 300000,  252000, 400000, 952000,
                                           952000, 1219882, 952000, 952000, 952000};
  EXPECT_EQ(passes_of(device), expected);
  std::vector<std::string> order(device.events.begin(), device.events.end());
  // Nineteen pauses and two beeps make 21 events. Counting from 0, the four pauses before the
  // prompts are 0 to 3, so the beeps are 4 and 5. The size is asserted first because the indexing
  // is unchecked.
  ASSERT_EQ(order.size(), 21u);
  EXPECT_EQ(order[4], "beep");
  EXPECT_EQ(order[5], "beep");
}

TEST(Show, TheClosingWaitsForAKeyOnTheFinalScreen) {
  FakeDevice device;
  // Both prompts are answered but no key is left for the closing, which keeps the final screen in
  // last_frame.
  device.type("pa3xyz\rJan Jansen\r");
  Console console(device);
  EXPECT_THROW(run_show(console), InputEnded);
  const Screen& waiting = device.last_frame;
  EXPECT_EQ(row_of(waiting, 1), "Er is geen Post voor je.");
  EXPECT_EQ(row_of(waiting, 3), "PA3XYZ TO QD3VTW ctl RR4v");
  EXPECT_EQ(row_of(waiting, 9), "Hoi Jan Jansen,");
  EXPECT_EQ(row_of(waiting, 18), "c qd3vtw");
  EXPECT_EQ(waiting.pen().fg, 15);
  EXPECT_EQ(waiting.pen().bg, 0);
}

TEST(Show, PromptsFollowTheStartUpLogAndBeep) {
  FakeDevice device;
  // One answer only, so the show stops at the second prompt, after both beeps.
  device.type("pa3xyz\r");
  Console console(device);
  EXPECT_THROW(run_show(console), InputEnded);
  const Screen& s = device.last_frame;
  EXPECT_EQ(s.mode(), 9);
  EXPECT_EQ(row_of(s, 15), "Reading ZEPMORL.CFG...");
  EXPECT_EQ(row_of(s, 16), "ZEPMORL.CFG is Damaged! Please Enter Your Callsign: pa3xyz");
  EXPECT_EQ(row_of(s, 17), "ZEPMORL.USR is Damaged! Please Enter Your Name:");
  EXPECT_EQ(s.cursor(), (Position{17, 49}));
  EXPECT_EQ(s.at(16, 53).fg, 14);
  EXPECT_EQ(device.beeps, 2);
}

TEST(Show, EmptyAnswersChangeNothingInTheOrder) {
  FakeDevice device;
  // With nothing typed before either Enter, the count of pauses must still be the full 19.
  device.type("\r\r\x1b");
  Console console(device);
  EXPECT_EQ(play_show(console), 0);
  EXPECT_EQ(device.pauses.size(), 19u);
}

TEST(Show, CtrlCAtThePromptEndsTheShowThere) {
  FakeDevice device;
  device.type("pa\x03x");
  Console console(device);
  EXPECT_EQ(play_show(console), break_exit_status);
  // Only the pauses before the prompts were made; the break skips the rest of the show.
  EXPECT_EQ(device.pauses.size(), 4u);
  EXPECT_EQ(row_of(console.screen(), 17), "*Break*");
  EXPECT_EQ(row_of(console.screen(), 18), "Hit any key to return to system");
}

}  // namespace
}  // namespace zepmorl
