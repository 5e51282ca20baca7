// Ctrl+Z as a full-screen program takes it with the key's signal off, and the
// line the shell's prompt gets once the show has ended.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness/proc.hpp"
#include "harness/show_texts.hpp"
#include "support/pty_screen.hpp"
#include "support/pty_session.hpp"
#include "support/pty_tmux.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono_literals;
using harness::callsign_prompt;
using harness::name_prompt;
using testing::Clock;
using testing::PtySession;
using testing::row_text;
using testing::VtermReplay;


// A process's state letter (R, S, T ...), or 0 once it is gone.
char state_of(pid_t pid) {
  const auto fields = harness::stat_fields(pid);
  return fields.empty() || fields[0].empty() ? 0 : fields[0][0];
}

using harness::children_of;

bool eventually(const std::function<bool()>& condition, Clock::duration timeout) {
  for (const auto give_up = Clock::now() + timeout; !condition();) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// An interactive bash with job control in a tmux pane, the show started from it.
class InAJobControlShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::Tmux::available()) GTEST_FAIL() << "tmux is missing (Debian package tmux; scripts/setup installs it)";
    const std::string shell = "env -i PATH=/usr/bin:/bin HOME=/tmp TERM=tmux-256color 'PS1=$ ' bash --norc --noprofile -i";
    int status = -1;
    const std::string out = tmux_.run("new-session -d -s show -x 80 -y 25 \\; set -g escape-time 0 \\; set -g status off "
                                      "\\; respawn-pane -k -t show " + testing::Tmux::quoted(shell), &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_TRUE(eventually([&] { return !rows().empty() && rows()[0].rfind("$", 0) == 0; }, 10s)) << pane();
    shell_ = std::stoi(tmux_.run("display -p -t show '#{pane_pid}'"));
    keys(std::string("-l ") + testing::Tmux::quoted(ZEPMORL_BINARY));
    keys("Enter");
    ASSERT_TRUE(eventually([&] { return children_of(shell_).size() == 1; }, 10s));
    show_ = children_of(shell_).front();
  }

  std::vector<std::string> rows() const { return tmux_.rows("show"); }
  std::string pane() const { return tmux_.run("capture-pane -p -t show"); }
  void keys(const std::string& arguments) const { tmux_.run("send-keys -t show " + arguments); }
  bool row_starts(int row, const std::string& text, Clock::duration timeout) const {
    return eventually([&] {
      const auto now = rows();
      return static_cast<int>(now.size()) >= row && now[row - 1].rfind(text, 0) == 0;
    }, timeout);
  }
  int row_holding(const std::string& text) const {
    const auto now = rows();
    for (std::size_t i = 0; i < now.size(); ++i)
      if (now[i].find(text) != std::string::npos) return static_cast<int>(i) + 1;
    return 0;
  }

  testing::Tmux tmux_;
  pid_t shell_ = 0, show_ = 0;
};

TEST_F(InAJobControlShell, CtrlZStopsTheShowAndFgBringsItBackWithTheAnswerIntact) {
  ASSERT_TRUE(row_starts(16, callsign_prompt, 20s)) << pane();
  keys("-l pa3");
  ASSERT_TRUE(row_starts(16, std::string(callsign_prompt) + " pa3", 5s)) << pane();
  keys("C-z");
  ASSERT_TRUE(eventually([&] { return state_of(show_) == 'T'; }, 5s)) << "not stopped: " << state_of(show_);
  ASSERT_TRUE(eventually([&] { return row_holding("Stopped") > 0; }, 5s)) << pane();
  // The shell's report starts a line of its own, below the show's text.
  const int stopped_row = row_holding("Stopped");
  EXPECT_GT(stopped_row, 16) << pane();
  EXPECT_EQ(rows()[static_cast<std::size_t>(stopped_row - 1)].find("Callsign"), std::string::npos) << pane();

  keys("-l fg");
  keys("Enter");
  ASSERT_TRUE(eventually([&] { return state_of(show_) != 'T'; }, 5s)) << pane();
  // Drawn again whole, the shell's lines gone and the answer so far in place.
  ASSERT_TRUE(eventually([&] { return row_holding("Stopped") == 0 && row_holding("$ fg") == 0; }, 10s)) << pane();
  ASSERT_TRUE(row_starts(16, std::string(callsign_prompt) + " pa3", 10s)) << pane();
  keys("-l xyz");
  keys("Enter");
  ASSERT_TRUE(row_starts(17, name_prompt, 10s)) << pane();
  EXPECT_EQ(rows()[15], std::string(callsign_prompt) + " pa3xyz");

  // A Ctrl+Z inside a paste is text, not the key.
  tmux_.run("set-buffer -b z \"$(printf 'J\\032')\" \\; paste-buffer -p -d -b z -t show");
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(state_of(show_), 'T');
  ASSERT_TRUE(row_starts(17, std::string(name_prompt) + " J", 5s)) << pane();

  // A Break, and the shell's prompt then comes on a line of its own.
  keys("C-c");
  ASSERT_TRUE(eventually([&] { return row_holding("Hit any key to return to system") > 0; }, 5s)) << pane();
  const int hit_row = row_holding("Hit any key to return to system");
  keys("Space");
  ASSERT_TRUE(eventually([&] { return state_of(show_) == 0; }, 10s));
  ASSERT_TRUE(row_starts(hit_row + 1, "$", 10s)) << pane();
  EXPECT_EQ(rows()[static_cast<std::size_t>(hit_row - 1)], "Hit any key to return to system");
}

// A way out mid-show once the prompts are answered: Ctrl+Z, then the shell's
// kill, which sends the stopped job SIGTERM and SIGCONT, also after a bg
// (where the show stops again at once). Out of the terminal's foreground the
// show dies of it at once; the terminal, given back at the stop, is the shell's.
class LeftMidShow : public InAJobControlShell {
 protected:
  struct Command {
    std::string line, shows;  // what the shell must show after it, if anything
  };
  void leave_by(const std::vector<Command>& commands) {
    ASSERT_TRUE(row_starts(16, callsign_prompt, 20s)) << pane();
    keys("-l pa3xyz");
    keys("Enter");
    ASSERT_TRUE(row_starts(17, name_prompt, 5s)) << pane();
    keys("C-z");
    ASSERT_TRUE(eventually([&] { return state_of(show_) == 'T'; }, 5s)) << "not stopped: " << state_of(show_);
    for (const auto& command : commands) {
      keys("-l " + testing::Tmux::quoted(command.line));
      keys("Enter");
      if (!command.shows.empty()) {
        EXPECT_TRUE(eventually([&] { return row_holding(command.shows) > 0; }, 5s)) << command.line << ": " << pane();
      }
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(eventually([&] { return state_of(show_) == 0; }, 5s)) << "left in state " << state_of(show_);
    // bash tells of the job's end at its next prompt.
    keys("Enter");
    ASSERT_TRUE(eventually([&] { return row_holding("Terminated") > 0; }, 5s)) << pane();
    keys("-l " + testing::Tmux::quoted("stty -a | grep -o -- ' -icanon\\| icanon'"));
    keys("Enter");
    EXPECT_TRUE(eventually([&] { return row_holding(" icanon") > 0; }, 5s)) << "not in the shell's modes: " << pane();
  }
};

TEST_F(LeftMidShow, SuspendedThenKilledAsAJob) { leave_by({{"kill %1", ""}}); }

// In the background it does not take the terminal from the shell: it stops again.
TEST_F(LeftMidShow, SuspendedSentToTheBackgroundThenKilled) {
  leave_by({{"bg", ""}, {"jobs -l", "Stopped (tty output)"}, {"kill %1", ""}});
}

// Keys that came in one read with Ctrl+Z: those before it and those after it
// all reach the answer, in order, once the show is back. The shell here is a
// script with job control, its messages on the terminal, that resumes the
// stopped show itself. It lists its jobs first: bash 5.2.37, unlike 5.2.15,
// does not report a stop by itself when it is not interactive.
TEST(CtrlZWithJobControl, KeepsTheKeysReadWithIt) {
  PtySession session({.command = {"bash", "-c", "exec 2>/dev/tty; set -m; \"$0\"; jobs; fg", ZEPMORL_BINARY}});
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_text(t, 16).rfind(callsign_prompt, 0) == 0; },
                                 20s))
      << session.error_output();
  session.pump(100ms);
  session.type("pa3\x1axyz\r");
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_text(t, 17).rfind(name_prompt, 0) == 0; }, 10s))
      << session.error_output();
  // The shell's list of its jobs, with the show stopped, drawn over since.
  EXPECT_NE(session.output().find("Stopped"), std::string::npos) << "never stopped";
  EXPECT_EQ(row_text(session.screen(), 16), std::string(callsign_prompt) + " pa3xyz");
}

// No shell could continue the show, so Ctrl+Z does nothing, not even to the
// answer: where it leads its own session, as a served one does, and where its
// process group is orphaned, started by a script without job control.
TEST(CtrlZWithoutJobControl, IsIgnored) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
  };
  const std::vector<Case> cases = {{"session leader", {}},
                                   {"orphaned process group", {"bash", "-c", "\"$0\"; exit $?", ZEPMORL_BINARY}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtySession session({.command = c.command});
    ASSERT_TRUE(session.wait_until(
        [](const VtermReplay& t) { return row_text(t, 16).rfind(callsign_prompt, 0) == 0; }, 20s));
    session.type("pa3\x1axyz");
    ASSERT_TRUE(session.wait_until(
        [](const VtermReplay& t) { return row_text(t, 16) == std::string(callsign_prompt) + " pa3xyz"; }, 5s))
        << row_text(session.screen(), 16);
    // Not even given back for a moment: a stop the kernel drops would still show as that.
    EXPECT_EQ(session.output().find("\x1b[?2004l"), std::string::npos) << "the terminal was given back";
  }
}

// However the show ends, the cursor stands at the start of a line with no
// text, below the show's: what the shell writes next starts clear of it.
TEST(WaysOut, LeaveTheCursorOnALineOfItsOwn) {
  struct Case {
    const char* name;
    std::function<void(PtySession&)> end;
    int row;  // where the cursor must stand
    testing::Input input = testing::Input::terminal;
  };
  const auto at_prompt = [](PtySession& s) {
    return s.wait_until([](const VtermReplay& t) { return row_text(t, 16).rfind(callsign_prompt, 0) == 0; }, 20s);
  };
  const std::vector<Case> cases = {
      {"Ctrl+C at a prompt",
       [&](PtySession& s) {
         ASSERT_TRUE(at_prompt(s));
         s.type("pa3\x03 ");
       },
       19},
      {"SIGTERM at a prompt",
       [&](PtySession& s) {
         ASSERT_TRUE(at_prompt(s));
         s.type("pa3");
         s.pump(200ms);
         s.send_signal(SIGTERM);
       },
       17},
      {"SIGHUP at the title card",
       [&](PtySession& s) {
         ASSERT_TRUE(s.wait_until([](const VtermReplay& t) { return !row_text(t, 23).empty(); }, 10s));
         s.pump(200ms);
         s.send_signal(SIGHUP);
       },
       24},
      {"the input's end at a prompt",
       [&](PtySession& s) {
         s.type("pa3");
         s.close_input();
       },
       17, testing::Input::pipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtySession session({.input = c.input});
    c.end(session);
    ASSERT_TRUE(session.wait_exit(10s)) << "still running";
    const VtermReplay& term = session.screen();
    EXPECT_EQ(term.cursor(), (Position{c.row, 1}));
    EXPECT_EQ(row_text(term, term.cursor().row), "");
    EXPECT_NE(row_text(term, term.cursor().row - 1), "");
    EXPECT_EQ(term.scrolled_lines(), 0);
  }
}

}  // namespace
}  // namespace zepmorl
