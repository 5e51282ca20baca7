// The built program end to end, on a pseudo-terminal, behind a pipe and in tmux.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness/show_texts.hpp"
#include "support/pty_screen.hpp"
#include "support/pty_session.hpp"
#include "support/pty_tmux.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono_literals;
using harness::credit_line;
using harness::show_length;
using testing::Clock;
using testing::PtySession;
using testing::row_text;
using testing::VtermReplay;

constexpr Rgb white{255, 255, 255};
constexpr Rgb black{};

TEST(Program, PlaysTheShowWithAnswersTypedAheadAndGivesTheTerminalBack) {
  PtySession session;
  session.type("pa3xyz\r");
  session.type("Jan\r");
  session.type(" ");
  const auto end = session.wait_exit(show_length + 40s);
  ASSERT_TRUE(end) << "still running after a minute";
  EXPECT_TRUE(end->exited && end->status == 0) << *end;
  EXPECT_GE(end->at - session.started(), show_length);
  EXPECT_EQ(session.error_output(), "");

  const VtermReplay& term = session.screen();
  EXPECT_EQ(row_text(term, 1), credit_line);
  for (int column = 1; column <= 52; ++column) {
    EXPECT_EQ(term.cell(1, column).fg, white) << "column " << column;
    EXPECT_EQ(term.cell(1, column).bg, black) << "column " << column;
  }
  for (int row = 2; row <= 25; ++row) EXPECT_EQ(row_text(term, row), "") << "row " << row;
  EXPECT_EQ(term.cursor(), (Position{2, 1}));
  EXPECT_TRUE(testing::given_back(session));
}


TEST(Program, ReadsKeysFromAPipeAndLeavesTheTerminalOnItsOutputAlone) {
  PtySession session({.input = testing::Input::pipe});
  session.type("pa3xyz\rJan\r ");
  session.close_input();
  // Input that is not a terminal gets no terminal modes, nor does the terminal the show is written to.
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_text(t, 1).find("ZEP MORL 1.43b") != std::string::npos; }, 20s));
  EXPECT_TRUE(testing::same_termios(session.termios_now(), session.termios_before()));
  const auto end = session.wait_exit(show_length + 40s);
  ASSERT_TRUE(end) << "still running after a minute";
  EXPECT_TRUE(end->exited && end->status == 0) << *end;
  EXPECT_EQ(session.error_output(), "");
  EXPECT_EQ(row_text(session.screen(), 1), credit_line);
  EXPECT_EQ(session.screen().cursor(), (Position{2, 1}));
  EXPECT_TRUE(testing::given_back(session));
}

// No key breaks into a pause: each waits and means, where the show next reads
// one, what it means there. A Ctrl+C in the title card's pause breaks off at
// the first prompt; one typed while the connection plays is the closing's key.
TEST(Program, KeysTypedDuringAPauseKeepTheirMeaning) {
  struct Case {
    const char* name;
    const char* answers;       // typed at the first prompt, before the Ctrl+C
    int status;
    Clock::duration at_least;  // from the start to the exit
    int row;                   // that shows the text
    const char* text;
  };
  const Case cases[] = {
      {"during the title card", "", 130, 3s, 17, "*Break*"},
      {"during the connection", "pa3xyz\rJan\r", 0, show_length, 1, credit_line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtySession session;
    const auto showing = [&](int row, std::string_view text) {
      return session.wait_until([&](const VtermReplay& t) { return row_text(t, row).rfind(text, 0) == 0; }, 20s);
    };
    if (*c.answers) {
      ASSERT_TRUE(showing(16, "ZEPMORL.CFG is Damaged!"));
      session.type(c.answers);
      ASSERT_TRUE(showing(22, "CONV>"));
      ASSERT_LT(Clock::now() - session.started(), show_length - 5s) << "the connection is nearly over";
    } else {
      ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return !row_text(t, 23).empty(); }, 10s));
    }
    session.type("\x03");
    if (c.status == 130) {
      ASSERT_TRUE(showing(c.row, c.text)) << "no break at the first prompt";
      session.type(" ");
    }
    const auto end = session.wait_exit(show_length + 20s);
    ASSERT_TRUE(end) << "still running";
    EXPECT_TRUE(end->exited && end->status == c.status) << *end;
    EXPECT_GE(end->at - session.started(), c.at_least);
    EXPECT_EQ(row_text(session.screen(), c.row).rfind(c.text, 0), 0u) << row_text(session.screen(), c.row);
  }
}

// The final screen of the connection as a person sees it: every row's text and
// its colours, the clock on the channel bar being any time.
struct Span {
  int row, column, length;
  Rgb fg, bg;
  bool blink = false;
};

const char32_t* const final_rows[25] = {
    U"Er is geen Post voor je.",
    U"ZepMorl 1.43b PMS (B,K,I,L,N,PG,R,S,T,V,YD,YU,W,XR,?,@) =>",
    U"PA3XYZ TO QD3VTW ctl RR4v",
    U"════════════════════════════════════════════════════════════════════════════════",
    U"(1) CONNECTED to QD3VTW",
    U"Moment, TNC Word Geladen....",
    U"[ZEPM-143b-BFMH$]",
    U"",
    U"Hoi Jan,",
    U"",
    U"Welkom op mijn Pms te Hoxdam",
    U"",
    U"Er is geen Post voor je.",
    U"",
    U"ZepMorl 1.43b PMS (B,K,I,L,N,PG,R,S,T,V,YD,YU,W,XR,?,@) =>",
    U"",
    U"■ QD3VTW  ■         ■         ■         ■         ■         ■         ■        ■",
    U"c qd3vtw",
    U"",
    U"",
    U"",
    U"CONV> 1:QD3VTW                 -00-  ZEP MORL 1.43b   >MAIL<            ##:##:##",
    U"          Fr:0864                         Us:70960  Ok:215504",
    U"",
    U"",
};

constexpr Rgb uncaptured{1, 2, 3};
constexpr Rgb blue{0, 0, 170}, green{0, 170, 0}, light_green{85, 255, 85}, light_cyan{85, 255, 255};

// Where the colours are not white on black.
const Span final_colours[] = {
    {4, 1, 80, white, blue},          {5, 1, 23, light_cyan, black},     {6, 1, 28, light_green, black},
    {7, 1, 17, light_green, black},   {9, 1, 8, light_green, black},     {11, 1, 28, light_green, black},
    {13, 1, 24, light_green, black},  {15, 1, 58, light_green, black},   {17, 1, 80, white, blue},
    {22, 1, 80, white, green},        {22, 55, 6, white, green, true},   {23, 1, 80, white, blue},
};

std::vector<std::string> final_screen_differences(const VtermReplay& term) {
  std::vector<std::string> found;
  for (int row = 1; row <= 25; ++row) {
    const std::u32string text = final_rows[row - 1];
    for (int column = 1; column <= 80; ++column) {
      const char32_t want = column <= static_cast<int>(text.size()) ? text[column - 1] : U' ';
      Span look{row, column, 1, white, black};
      for (const Span& span : final_colours)
        if (span.row == row && column >= span.column && column < span.column + span.length) look = span;
      const auto got = term.cell(row, column);
      if (got.ch == U'~' && got.bg == uncaptured && want == U' ') continue;
      const auto at = std::to_string(row) + "," + std::to_string(column) + ": ";
      const bool ok_char = want == U'#' ? got.ch >= U'0' && got.ch <= U'9' : got.ch == want;
      if (!ok_char) found.push_back(at + "'" + testing::utf8(got.ch) + "', not '" + testing::utf8(want) + "'");
      if (got.bg != look.bg) found.push_back(at + "bg " + testing::describe(got.bg));
      if (want != U' ' && got.fg != look.fg) found.push_back(at + "fg " + testing::describe(got.fg));
      if (want != U' ' && got.blink != look.blink) found.push_back(at + (look.blink ? "not blinking" : "blinking"));
    }
  }
  return found;
}

// The pane as tmux holds it, SGR included, replayed to read back each cell.
// tmux leaves out a row's blanks after its last written cell, even erased in
// a colour: those cells keep a mark and are not compared.
void capture_pane(const testing::Tmux& tmux, VtermReplay& pane, std::string& text) {
  std::string captured = tmux.run("capture-pane -p -e -N -t show");
  while (!captured.empty() && captured.back() == '\n') captured.pop_back();
  for (int row = 1; row <= 25; ++row) pane.feed("\x1b[" + std::to_string(row) + "H\x1b[48;2;1;2;3m" + std::string(80, '~'));
  std::string replay = "\x1b[0m\x1b[H";
  for (char c : captured) replay += c == '\n' ? std::string("\r\n") : std::string(1, c);
  pane.feed(replay);
  text = captured;
}

// How the show reaches tmux: straight, or through a terminal program in between.
struct Route {
  const char* name;
  const char* wrapper;  // a shell command prefix, or ""
  bool through_screen;
  bool ends_in_pane;  // the last screen stays in the pane once the show is over
};
void PrintTo(const Route& r, std::ostream* out) { *out << r.name; }

class PlaysTheWholeShow : public ::testing::TestWithParam<Route> {};

// Every colour survives the way there: tmux keeps 24-bit colour where COLORTERM
// asks for it, and GNU screen, whose entry has eight colours and no erase in
// colour, gets them as SGR 30-37 and 40-47 with bold for the bright ones.
TEST_P(PlaysTheWholeShow, WithEveryCellInItsColour) {
  const Route& route = GetParam();
  if (!testing::Tmux::available()) GTEST_FAIL() << "tmux is missing (Debian package tmux; scripts/setup installs it)";
  if (route.through_screen && std::system("screen -v >/dev/null 2>&1") != 0)
    GTEST_FAIL() << "GNU screen is missing (Debian package screen; scripts/setup installs it)";
  testing::Tmux tmux;
  // A dead pane gets a message from tmux over it; a shell keeps the pane alive
  // instead, and keeps the exit status where tmux does not write.
  const std::string status_file = ::testing::TempDir() + "zepmorl-tmux-" + std::to_string(getpid()) + ".status";
  const std::string screen_dir = ::testing::TempDir() + "zepmorl-screen-" + std::to_string(getpid());
  std::remove(status_file.c_str());
  mkdir(screen_dir.c_str(), 0700);
  // GNU screen detaches, not ends, when tmux goes away: a test that stops
  // early ends its sessions itself.
  struct ScreenSessionsEnd {
    const std::string& dir;
    ~ScreenSessionsEnd() {
      const std::string quoted = testing::Tmux::quoted(dir);
      const std::string quit = "for s in " + quoted + "/*; do [ -S \"$s\" ] && SCREENDIR=" + quoted +
                               " screen -S \"${s##*/}\" -X quit; done >/dev/null 2>&1";
      [[maybe_unused]] const int ended = std::system(quit.c_str());
      std::filesystem::remove_all(dir);
    }
  } screen_sessions_end{screen_dir};
  const std::string command = "SCREENDIR=" + testing::Tmux::quoted(screen_dir) + " " + route.wrapper +
                              testing::Tmux::quoted(ZEPMORL_BINARY) + "; echo $? >" +
                              testing::Tmux::quoted(status_file) + "; exec sleep 600";
  int status = -1;
  // The pane is made for a shell first, so that the options hold before the show starts in it.
  const std::string out = tmux.run(
      "new-session -d -s show -x 80 -y 25 \\; set -g escape-time 0 \\; set -g status off \\; "
      "set -g default-terminal tmux-256color \\; respawn-pane -k -t show " + testing::Tmux::quoted(command), &status);
  ASSERT_EQ(status, 0) << out;

  const auto wait_for_row = [&](int row, const std::string& start, Clock::duration timeout, bool anywhere = false) {
    const auto give_up = Clock::now() + timeout;
    for (;;) {
      const auto rows = tmux.rows("show");
      if (static_cast<int>(rows.size()) >= row && (anywhere ? rows[row - 1].find(start) != std::string::npos
                                                            : rows[row - 1].rfind(start, 0) == 0))
        return true;
      if (Clock::now() > give_up) return false;
      std::this_thread::sleep_for(50ms);
    }
  };
  // The title card, red from edge to edge.
  ASSERT_TRUE(wait_for_row(23, "\u2514\u2500\u2500", 20s, true)) << tmux.run("capture-pane -p -t show");
  {
    std::string text;
    VtermReplay pane(25, 80);
    capture_pane(tmux, pane, text);
    int red = 0, other = 0;
    for (int row = 1; row <= 25; ++row)
      for (int column = 1; column <= 80; ++column) {
        const auto cell = pane.cell(row, column);
        if (cell.ch == U'~' && cell.bg == uncaptured) continue;
        (cell.bg == Rgb{170, 0, 0} ? red : other) += 1;
      }
    EXPECT_GE(red, 23 * 80) << text;
    EXPECT_EQ(other, 0) << text;
  }
  ASSERT_TRUE(wait_for_row(16, "ZEPMORL.CFG is Damaged! Please Enter Your Callsign:", 20s));
  tmux.run("send-keys -t show -l pa3xyz");
  tmux.run("send-keys -t show Enter");
  ASSERT_TRUE(wait_for_row(17, "ZEPMORL.USR is Damaged! Please Enter Your Name:", 10s));
  tmux.run("send-keys -t show -l Jan");
  tmux.run("send-keys -t show Enter");
  ASSERT_TRUE(wait_for_row(15, "ZepMorl 1.43b PMS", show_length + 30s));

  std::string captured;
  VtermReplay pane(25, 80);
  capture_pane(tmux, pane, captured);
  const auto found = final_screen_differences(pane);
  EXPECT_TRUE(found.empty()) << found.size() << " cells differ, the first: " << (found.empty() ? "" : found.front())
                             << "\n" << captured;

  tmux.run("send-keys -t show Space");
  const auto give_up = Clock::now() + 10s;
  std::string exit_status;
  for (; exit_status.empty() && Clock::now() < give_up; std::this_thread::sleep_for(50ms)) {
    std::ifstream file(status_file);
    std::getline(file, exit_status);
  }
  std::remove(status_file.c_str());
  EXPECT_EQ(exit_status, "0");
  if (!route.ends_in_pane) return;
  const auto rows = tmux.rows("show");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], credit_line);
  // The cursor shown at row 2, column 1, and autowrap on again.
  EXPECT_EQ(tmux.run("display -p -t show '#{cursor_flag} #{wrap_flag} #{cursor_y} #{cursor_x}'"), "1 1 1 0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Routes, PlaysTheWholeShow,
    ::testing::Values(Route{"InTmuxWith24BitColour", "COLORTERM=truecolor ", false, true},
                      // screen's own configuration files left out; it ends when the show does. UTF-8
                      // told, not taken from a locale the test's environment may lack: in another
                      // encoding screen reads the bytes of the box lines as C1 controls.
                      Route{"InGnuScreenInTmux", "SYSSCREENRC=/dev/null COLORTERM=truecolor screen -U -q -c /dev/null ",
                            true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zepmorl
