/*
 * Runs the start-up log over a screen filled with other text and checks its rows, colours, cursor
 * and pauses; a separate test types answers at the prompts for the damaged files. The fixture
 * plays the log in SetUp, afresh for each test, so the test bodies only read the console and the
 * device's record. The prompts are run from row 16, where the log leaves the cursor.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.hpp"
#include "harness/recording_device.hpp"
#include "scenes/scenes.hpp"
#include "support/screen_text.hpp"

namespace zepmorl {
namespace {

using harness::RecordingDevice;
using Call = harness::DeviceCall::Kind;
using testing::row_of;

// Entry r - 1 is screen row r; the empty strings are blank rows of the log and keep the later
// lines in place.
const char* const log_rows[] = {
    "ZEP MORL 1.43b Simulatie",
    "(c) QF2KLR",
    "",
    "8 Channels",
    "MBBIOS or FOSSIL Compatible driver, COM 2, Baud 19200",
    "",
    "Free Memory 227568 Bytes",
    "",
    "",
    "",
    "Reading ZEPMORL.BID...",
    "",
    "Reading ZEPMORL.DMS...",
    "",
    "Reading ZEPMORL.CFG...",
};
// Has to equal the number of entries in log_rows, since the loops index the array by it.
constexpr int log_length = 15;

struct StartUpLog : ::testing::Test {
  void SetUp() override {
    // What the title card leaves: a full red screen, the pen in the shadow colour.
    console.set_mode(9);
    console.set_colors(15, 4);
    // With an X in every cell, anything the log does not clear shows up in the rows and colours
    // checked later.
    for (int r = 1; r <= Screen::rows; ++r) {
      console.move_cursor(r, 1);
      console.write_text(std::string(Screen::columns, 'X'));
    }
    // The log starts with a green pen on row 15, so it has to set its own colour and go to the top
    // itself to pass.
    console.set_colors(10);
    console.move_cursor(15, 1);
    run_start_up_log(console, pause);
  }
  const Screen& screen() const { return console.screen(); }

  RecordingDevice device;
  Console console{device};
  Pause pause{console};
};

TEST_F(StartUpLog, RowsAsTheOperatorSeesThem) {
  for (int r = 1; r <= log_length; ++r) EXPECT_EQ(row_of(screen(), r), log_rows[r - 1]) << "row " << r;
  for (int r = log_length + 1; r <= Screen::rows; ++r) EXPECT_EQ(row_of(screen(), r), "") << "row " << r;
}

TEST_F(StartUpLog, YellowOnBlack) {
  // Background 0 is black only while palette entry 0 is, so the palette is checked along with the
  // cells.
  EXPECT_EQ(screen().color(0), (Rgb{0, 0, 0}));
  for (int r = 1; r <= Screen::rows; ++r)
    for (int c = 1; c <= Screen::columns; ++c) EXPECT_EQ(screen().at(r, c).bg, 0) << r << "," << c;
  for (int r = 1; r <= log_length; ++r) {
    const auto length = static_cast<int>(std::string(log_rows[r - 1]).size());
    for (int c = 1; c <= length; ++c) EXPECT_EQ(screen().at(r, c).fg, 14) << r << "," << c;
  }
}

TEST_F(StartUpLog, LeavesTheCursorUnderTheLastLine) {
  EXPECT_EQ(screen().mode(), 9);
  EXPECT_EQ(screen().cursor(), (Position{16, 1}));
  EXPECT_EQ(screen().pen().fg, 14);
  EXPECT_EQ(screen().scrolls(), 0u);
}

// The log pauses three times, and at each pause nothing beyond the step just written may be
// visible. In the first case rows 1 and 2 are shown, the rows from 3 down are blank and the cursor
// waits at row 3, column 1.
TEST_F(StartUpLog, PausesAfterEachStepWithTheStepShown) {
  struct Case {
    const char* after;
    int last_row_shown;
  };
  const Case cases[] = {
      {"the rights line", 2},
      {"the channels", 4},
      {"the driver", 5},
  };
  ASSERT_EQ(device.pauses().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].after);
    EXPECT_EQ(device.pauses()[i], 300000 * pass_duration);
    const Screen shown = device.held_at(Call::pause)[i];
    const int last = cases[i].last_row_shown;
    for (int r = 1; r <= last; ++r) EXPECT_EQ(row_of(shown, r), log_rows[r - 1]) << "row " << r;
    for (int r = last + 1; r <= Screen::rows; ++r) EXPECT_EQ(row_of(shown, r), "") << "row " << r;
    EXPECT_EQ(shown.cursor(), (Position{last + 1, 1}));
  }
}

// Where the log leaves the cursor, the bell rings and each file asks for its line.
TEST(DamagedFilePrompts, EachPromptRingsTheBellAndTakesItsLine) {
  RecordingDevice device(RecordingDevice::key_by_key("pa3xyz\rJan\r"));
  Console console(device);
  console.move_cursor(16, 1);
  const OperatorData data = run_damaged_file_prompts(console);
  EXPECT_EQ(data.callsign, "pa3xyz");
  EXPECT_EQ(data.name, "Jan");
  const std::string callsign_prompt = "ZEPMORL.CFG is Damaged! Please Enter Your Callsign: ";
  const std::string name_prompt = "ZEPMORL.USR is Damaged! Please Enter Your Name: ";
  std::vector<Screen> at_bell;
  // A negative frame index marks a bell rung before any frame was recorded; a fresh Screen stands
  // for it.
  for (const auto& call : device.calls())
    if (call.kind == Call::beep) at_bell.push_back(call.frame < 0 ? Screen() : device.frames()[static_cast<std::size_t>(call.frame)]);
  ASSERT_EQ(at_bell.size(), 2u);
  EXPECT_EQ(row_of(at_bell[0], 16), "") << "the first bell comes before its prompt is shown";
  EXPECT_EQ(row_of(at_bell[1], 16), callsign_prompt + "pa3xyz");
  EXPECT_EQ(row_of(at_bell[1], 17), "") << "the second bell comes before its prompt is shown";
  EXPECT_EQ(row_of(console.screen(), 17), name_prompt + "Jan");
  EXPECT_EQ(console.screen().cursor(), (Position{18, 1}));
}

}  // namespace
}  // namespace zepmorl
