/*
 * Plays the show on a RecordingDevice with its keys supplied beforehand, and checks the screen it
 * leaves, its pauses and beeps, and its ways of ending. Tests of the ending call play_show and
 * look at its status and the console's screen. Tests of a moment midway give run_show too few
 * keys, expect InputEnded and look at the last frame shown. Two tests hold the show against a
 * second source: its scenes run alone, and the texts and length kept in the harness.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "console/console.hpp"
#include "console/pause.hpp"
#include "harness/recording_device.hpp"
#include "harness/show_texts.hpp"
#include "scenes/scenes.hpp"
#include "show/show.hpp"
#include "support/screen_text.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono;
using harness::RecordingDevice;
using Call = harness::DeviceCall::Kind;
using testing::row_of;

TEST(Show, KeysTypedBeforeTheFirstPromptPlayItThroughToTheCreditLine) {
  RecordingDevice device;
  // Twelve keys: the callsign and Enter, the name and Enter, and a blank for the closing wait. The
  // empty queue checked at the end shows that none was left over.
  device.type_ahead("pa3xyz\rJan\r ");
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

// The show's pace is its scenes' own: their pauses in the show's order, and
// the prompts' two beeps between the log's pauses and the connection's.
TEST(Show, PausesAreTheScenesOwnInOrderWithTheTwoBeepsAfterTheLog) {
  RecordingDevice show;
  show.type_ahead("pa3xyz\rJan\r ");
  Console console(show);
  ASSERT_EQ(play_show(console), 0);

  // A device for each scene keeps their pauses apart. The connection is given the same callsign
  // and name as were typed into the whole show.
  RecordingDevice title, log, connection;
  {
    Console alone(title);
    run_title_screen(alone, Pause(alone));
  }
  {
    Console alone(log);
    run_start_up_log(alone, Pause(alone));
  }
  {
    Console alone(connection);
    // Runs first on the same console, so the connection starts from the screen this leaves.
    run_terminal_screen(alone);
    run_scripted_connection(alone, Pause(alone), "pa3xyz", "Jan");
  }
  std::vector<nanoseconds> lengths;
  std::vector<Call> order;
  for (const RecordingDevice* scene : {&title, &log, &connection}) {
    // Scenes are told apart by address, which puts the beeps just ahead of the connection's first
    // pause. Both lists are needed: lengths cannot tell where a beep falls, and order cannot tell
    // how long a pause is.
    if (scene == &connection) order.insert(order.end(), {Call::beep, Call::beep});
    for (nanoseconds length : scene->pauses()) {
      lengths.push_back(length);
      order.push_back(Call::pause);
    }
  }
  EXPECT_EQ(show.pauses(), lengths);
  std::vector<Call> seen;
  for (const harness::DeviceCall& call : show.calls())
    if (call.kind == Call::pause || call.kind == Call::beep) seen.push_back(call.kind);
  EXPECT_EQ(seen, order);
}

// The tests and benchmarks that run the built programs wait for these texts
// and bound their waits by this length: they must be the show's own.
TEST(Show, TheTextsAndLengthTheWatchersKnowAreTheShowsOwn) {
  // Supplied key by key, not typed ahead, so that the prompts are held waiting with nothing typed,
  // the state looked for below.
  RecordingDevice device(RecordingDevice::key_by_key(harness::answers_and_key));
  Console console(device);
  ASSERT_EQ(play_show(console), 0);
  // The braces start the sum at zero; without them its value would be indeterminate.
  nanoseconds length{};
  for (nanoseconds pause : device.pauses()) length += pause;
  EXPECT_EQ(length, harness::show_length);
  EXPECT_EQ(row_of(console.screen(), 1), harness::credit_line);

  // Each prompt as it first waits, nothing typed yet.
  const std::vector<Screen> waits = device.held_at(Call::key_wait);
  // Compares the whole row, so a prompt with letters already typed after it does not match.
  const auto waits_at = [&](int row, const std::string& text) {
    return std::any_of(waits.begin(), waits.end(), [&](const Screen& s) { return row_of(s, row) == text; });
  };
  EXPECT_TRUE(waits_at(16, harness::callsign_prompt));
  EXPECT_TRUE(waits_at(17, harness::name_prompt));
}

TEST(Show, TheClosingWaitsForAKeyOnTheFinalScreen) {
  RecordingDevice device;
  // The blank inside the name is kept, as row 9 shows. No key follows the second Enter, so the
  // closing wait ends in InputEnded.
  device.type_ahead("pa3xyz\rJan Jansen\r");
  Console console(device);
  EXPECT_THROW(run_show(console), InputEnded);
  const Screen& waiting = device.shown();
  EXPECT_EQ(row_of(waiting, 1), "Er is geen Post voor je.");
  EXPECT_EQ(row_of(waiting, 3), "PA3XYZ TO QD3VTW ctl RR4v");
  EXPECT_EQ(row_of(waiting, 9), "Hoi Jan Jansen,");
  EXPECT_EQ(row_of(waiting, 18), "c qd3vtw");
  EXPECT_EQ(waiting.pen().fg, 15);
  EXPECT_EQ(waiting.pen().bg, 0);
}

TEST(Show, PromptsFollowTheStartUpLogAndBeep) {
  RecordingDevice device;
  device.type_ahead("pa3xyz\r");
  Console console(device);
  EXPECT_THROW(run_show(console), InputEnded);
  const Screen& s = device.shown();
  EXPECT_EQ(s.mode(), 9);
  EXPECT_EQ(row_of(s, 15), "Reading ZEPMORL.CFG...");
  EXPECT_EQ(row_of(s, 16), "ZEPMORL.CFG is Damaged! Please Enter Your Callsign: pa3xyz");
  EXPECT_EQ(row_of(s, 17), "ZEPMORL.USR is Damaged! Please Enter Your Name:");
  // The question takes 47 columns and a blank, so typing starts in column 49. By the same count
  // the callsign starts in column 53 of the row above, where its colour is checked.
  EXPECT_EQ(s.cursor(), (Position{17, 49}));
  EXPECT_EQ(s.at(16, 53).fg, 14);
  EXPECT_EQ(device.count(Call::beep), 2);
}

TEST(Show, EmptyAnswersChangeNothingInTheOrder) {
  RecordingDevice device;
  // Two bare Enters, then Escape as the key that ends the closing wait.
  device.type_ahead("\r\r\x1b");
  Console console(device);
  EXPECT_EQ(play_show(console), 0);
  EXPECT_EQ(device.pauses().size(), 19u);
}

TEST(Show, CtrlCAtThePromptEndsTheShowThere) {
  RecordingDevice device;
  // The hex escape stops before x, which is no hex digit. Ctrl-C breaks off the callsign after
  // "pa", and x is left for the "Hit any key" line.
  device.type_ahead("pa\x03x");
  Console console(device);
  EXPECT_EQ(play_show(console), break_exit_status);
  EXPECT_EQ(device.pauses().size(), 4u);
  EXPECT_EQ(row_of(console.screen(), 17), "*Break*");
  EXPECT_EQ(row_of(console.screen(), 18), "Hit any key to return to system");
}

}  // namespace
}  // namespace zepmorl
