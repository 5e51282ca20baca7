// What real terminals and users do to the show, each tried on the built
// program on a pseudo-terminal: signals, suspend, resize, input and output
// going away, bad bytes and floods of keys.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "harness/show_texts.hpp"
#include "support/pty_screen.hpp"
#include "support/pty_session.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::given_back;
using testing::Input;
using testing::Output;
using testing::PtySession;
using testing::row_text;
using testing::screen_matches;
using testing::SessionOptions;
using testing::ShowModel;
using testing::shows;
using testing::VtermReplay;

using harness::answers;
// A prompt as its row shows it before the echo of the answer.
const std::string callsign_prompt_text = std::string(harness::callsign_prompt) + " ";
const std::string name_prompt_text = std::string(harness::name_prompt) + " ";

// The show as the model plays it with these keys typed ahead.
const ShowModel& model(const std::string& typed) {
  // Each distinct string of keys is played once and kept to the end of the run. Nothing erases an
  // entry and std::map does not move the ones it has, so the references that title_card(),
  // callsign_prompt() and the others hand out stay good while more models are added.
  static std::map<std::string, std::unique_ptr<ShowModel>> played;
  auto& entry = played[typed];
  // operator[] puts a null pointer under a new key, and that null is what tells a model still to
  // be played from one already there.
  if (!entry) entry = testing::play_model(typed);
  return *entry;
}
// With no keys the model gets through its pauses and stops at the callsign prompt, so one run
// supplies the title card, the log and the prompt. at() throws if the show has fewer pauses than
// that.
const Screen& title_card() { return model("").at_pauses.at(0); }
const Screen& start_up_log() { return model("").at_pauses.at(1); }
// Where the show waits for the callsign.
const Screen& callsign_prompt() { return model("").last; }
// Where the show waits with these keys taken.
const Screen& waiting_after(const std::string& typed) {
  const ShowModel& m = model(typed);
  // EXPECT, not ASSERT: a fatal check needs a function returning void, and this one returns a
  // reference. The failure is recorded and the caller still gets the model's last screen.
  EXPECT_TRUE(m.input_ended) << "the model did not stop to wait for a key";
  return m.last;
}

// The result is the time at which the screen matched, or empty after the timeout; the timing tests
// subtract these times. Pass testing::clock_cell as skip for the closing screen, whose clock may
// show any time.
std::optional<Clock::time_point> reach(PtySession& session, const Screen& screen, Clock::duration timeout,
                                       std::function<bool(int, int)> skip = nullptr) {
  return session.wait_until([&](const VtermReplay& term) { return shows(term, screen, 25, 80, skip); }, timeout);
}

// Counts raw BEL bytes in the output, wherever they stand. Callers compare an exact number, so a
// BEL written for another purpose would upset them.
std::size_t bells(const std::string& bytes) { return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\a')); }

// Nothing was written past the terminal's edge. Erases there may reach further
// on this larger libvterm screen than a terminal of that size has, so only a
// terminal larger than the show must also be black around it.
bool blank_outside(const VtermReplay& term, int rows, int columns, bool black) {
  // Walks the emulator's own size, not the terminal's, as the cells past the terminal's edge are
  // the ones in question.
  for (int row = 1; row <= term.rows(); ++row)
    for (int column = 1; column <= term.columns(); ++column) {
      if (row <= rows && column <= columns) continue;
      const auto cell = term.cell(row, column);
      if (!testing::shows_blank(cell.ch) || (black && cell.bg != Rgb{})) return false;
    }
  return true;
}

// Ctrl+C and the key it asks for: the break exit, proof the program still reads keys.
void break_off(PtySession& session) {
  // The two keys go out with no wait between them: the space is typed ahead for the question that
  // the Ctrl+C brings up.
  session.type("\x03");
  session.type(" ");
  const auto end = session.wait_exit(10s);
  // A fatal failure in this helper returns from the helper alone; the calling test goes on to its
  // next check.
  ASSERT_TRUE(end) << "Ctrl+C and a key did not end it";
  EXPECT_TRUE(end->exited && end->status == break_exit_status) << *end;
}

// glibc's sigabbrev_np leaves out the prefix, SIGTERM giving "TERM", so callers write "SIG" in
// front themselves.
const char* signal_name(int sig) { return sigabbrev_np(sig); }

// ---------------------------------------------------------------- signals

enum class Moment { title_card, prompt, closing };

struct SignalAt {
  int sig;
  Moment moment;
};

// Serves both as the printed parameter and as the test's name, so it must be unique and keep to
// letters, digits and underscores. SIGTERM in the closing gives "SIGTERM_InTheClosingWait". The
// array is indexed by the value of Moment and has to keep the order of that enum.
std::string name_of(const SignalAt& c) {
  static const char* moments[] = {"AtTheTitleCard", "AtAPrompt", "InTheClosingWait"};
  return std::string("SIG") + signal_name(c.sig) + "_" + moments[static_cast<int>(c.moment)];
}
void PrintTo(const SignalAt& c, std::ostream* out) { *out << name_of(c); }

class SignalFromOutside : public ::testing::TestWithParam<SignalAt> {};

TEST_P(SignalFromOutside, GivesTheTerminalBackAndEndsByThatSignal) {
  const auto [sig, moment] = GetParam();
  PtySession session;
  // These starting values are the ones for the title card; the two branches below replace them for
  // the later moments.
  const Screen* showing = &title_card();
  std::function<bool(int, int)> skip;
  Clock::duration timeout = 10s;
  if (moment == Moment::prompt) showing = &callsign_prompt(), timeout = 20s;
  if (moment == Moment::closing) {
    // The answers are typed ahead, so the show runs through both prompts unattended and stops
    // where it wants its closing key. That takes the length of the show, hence the 60 s.
    session.type(answers);
    showing = &waiting_after(answers), skip = testing::clock_cell, timeout = 60s;
  }
  ASSERT_TRUE(reach(session, *showing, timeout, skip)) << screen_matches(session.screen(), *showing, 25, 80, skip).message();

  session.send_signal(sig);
  const auto end = session.wait_exit(10s);
  ASSERT_TRUE(end) << "still running 10 s after SIG" << signal_name(sig);
  // The wait status has to say "killed by this signal", which is what a shell or supervisor looks
  // at. A program that cleaned up and then exited with a status such as 143 would fail here.
  EXPECT_FALSE(end->exited) << *end;
  EXPECT_EQ(end->signal, sig) << *end;
  EXPECT_EQ(session.error_output(), "");
  // The last screen stays up, and only the modes are given back.
  EXPECT_TRUE(screen_matches(session.screen(), *showing, 25, 80, skip));
  EXPECT_TRUE(given_back(session));
}

// A closing case must first play the show through, which makes it far slower than the others; that
// moment is tried with one ending signal and one crash signal.
INSTANTIATE_TEST_SUITE_P(
    EndingAndCrashSignals, SignalFromOutside,
    ::testing::Values(SignalAt{SIGTERM, Moment::title_card}, SignalAt{SIGHUP, Moment::title_card},
                      SignalAt{SIGINT, Moment::title_card}, SignalAt{SIGQUIT, Moment::title_card},
                      SignalAt{SIGSEGV, Moment::title_card}, SignalAt{SIGABRT, Moment::title_card},
                      SignalAt{SIGBUS, Moment::title_card}, SignalAt{SIGFPE, Moment::title_card},
                      SignalAt{SIGTERM, Moment::prompt}, SignalAt{SIGHUP, Moment::prompt},
                      SignalAt{SIGINT, Moment::prompt}, SignalAt{SIGQUIT, Moment::prompt},
                      SignalAt{SIGSEGV, Moment::prompt}, SignalAt{SIGABRT, Moment::prompt},
                      SignalAt{SIGBUS, Moment::prompt}, SignalAt{SIGFPE, Moment::prompt},
                      SignalAt{SIGTERM, Moment::closing}, SignalAt{SIGSEGV, Moment::closing}),
    [](const auto& info) { return name_of(info.param); });

// ---------------------------------------------------------------- suspend

struct StopCase {
  const char* name;
  int sig;
  // Decides whether the modes are checked while the program is stopped. SIGSTOP cannot be caught,
  // so the terminal then stays as the show had set it.
  bool gives_back;  // a stop the program sees; SIGSTOP it cannot
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }


class StopAndContinue : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopAndContinue, AtAPromptTheScreenIsRepaintedWholeAndKeysStillWork) {
  const StopCase& c = GetParam();
  // SIGTSTP does not stop a process whose group is orphaned, so the stop tests ask for a session
  // with job control.
  PtySession session({.job_control = true});
  ASSERT_TRUE(reach(session, callsign_prompt(), 20s));

  session.send_signal(c.sig);
  ASSERT_TRUE(session.wait_stopped(5s)) << "SIG" << signal_name(c.sig) << " did not stop it";
  // Reads what the program wrote just before it stopped; without this the check below could look
  // at a screen that lacks the last bytes.
  session.pump(50ms);
  if (c.gives_back) {
    EXPECT_TRUE(given_back(session)) << "while stopped";
  }
  // The shell writes meanwhile.
  session.write_as_other_program("\x1b[0m\x1b[2J\x1b[H[1]+  Stopped                 zepmorl\r\n$ ");

  // The shell's text has by now replaced the prompt on the screen. An update holding just the
  // changes since the program's own last frame would leave that text standing, so a match needs a
  // full repaint.
  session.send_signal(SIGCONT);
  EXPECT_TRUE(reach(session, callsign_prompt(), 5s)) << screen_matches(session.screen(), callsign_prompt()).message();
  EXPECT_TRUE(session.screen().cursor_visible());
  // After SIGTSTP the raw mode must have been set anew, as it was given back for the stop; after
  // SIGSTOP it must simply still be there.
  EXPECT_TRUE(testing::is_raw(session.termios_now())) << testing::describe(session.termios_now());

  session.type("pa3xyz\r");
  EXPECT_TRUE(reach(session, waiting_after("pa3xyz\r"), 5s)) << screen_matches(session.screen(), waiting_after("pa3xyz\r")).message();
  break_off(session);
  EXPECT_TRUE(given_back(session));
}

INSTANTIATE_TEST_SUITE_P(Stops, StopAndContinue,
                         ::testing::Values(StopCase{"TerminalStop", SIGTSTP, true}, StopCase{"Sigstop", SIGSTOP, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Suspend, APauseKeepsItsDeadlineThroughAStop) {
  PtySession session({.job_control = true});
  // Taken as the start of the pause; the times below all count from this moment.
  const auto title = reach(session, title_card(), 10s);
  ASSERT_TRUE(title);
  // Puts the stop inside the pause: 0.2 s in, with about 1.6 s of the 1.8 s still to run.
  session.pump(200ms);
  session.send_signal(SIGTSTP);
  ASSERT_TRUE(session.wait_stopped(5s));
  // Stopped for 1.2 s of the title card's 1.8 s.
  while (Clock::now() < *title + 1400ms) session.pump(10ms);
  session.send_signal(SIGCONT);
  const auto log = reach(session, start_up_log(), 10s);
  ASSERT_TRUE(log) << screen_matches(session.screen(), start_up_log()).message();
  // On its deadline, 1.8 s after the title card: a pause ended by the continue would end near
  // 1.4 s, one lengthened by the stop near 3 s. The margins allow for a loaded machine.
  EXPECT_GT(*log - *title, 1500ms);
  EXPECT_LT(*log - *title, 2700ms);
}

// ---------------------------------------------------------------- resize

struct Size {
  // Columns come first here, as in "80x24", while session.resize, shows and screen_matches take
  // rows first.
  int columns, rows;
};
void PrintTo(const Size& s, std::ostream* out) { *out << s.columns << "x" << s.rows; }


class TooSmallAtStart : public ::testing::TestWithParam<Size> {};

TEST_P(TooSmallAtStart, SaysWhatItNeedsAndLeavesTheTerminalUntouched) {
  const Size size = GetParam();
  PtySession session({.rows = size.rows, .columns = size.columns});
  const auto end = session.wait_exit(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited && end->status == 1) << *end;
  const std::string message = session.error_output();
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(message.back(), '\n');
  // Each line fits the window it is shown in, so none wraps; read as one line, it says it all.
  std::string said;
  std::istringstream lines(message);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(static_cast<int>(line.size()), size.columns) << line;
    said += (said.empty() ? "" : " ") + line;
  }
  EXPECT_EQ(said.rfind("zepmorl: ", 0), 0u) << said;
  EXPECT_NE(said.find("has " + std::to_string(size.columns) + " columns and " + std::to_string(size.rows) + " rows"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("needs at least 80 columns and 24 rows"), std::string::npos) << said;
  EXPECT_EQ(session.output(), "");
  EXPECT_TRUE(testing::same_termios(session.termios_now(), session.termios_before()));
}

// 79x24 and 80x23 each miss one limit by one. 200x10 shows that spare columns do not make up for
// missing rows.
INSTANTIATE_TEST_SUITE_P(Sizes, TooSmallAtStart, ::testing::Values(Size{79, 24}, Size{80, 23}, Size{40, 12}, Size{200, 10}),
                         [](const auto& info) {
                           return std::to_string(info.param.columns) + "x" + std::to_string(info.param.rows);
                         });

TEST(Resize, EightyByTwentyFourIsLargeEnough) {
  // One row fewer than the 25 of the show's screens, so the comparisons below stop at row 24.
  PtySession session({.rows = 24, .columns = 80});
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return shows(t, callsign_prompt(), 24, 80); }, 20s))
      << screen_matches(session.screen(), callsign_prompt(), 24, 80).message();
  session.type("pa3xyz\r");
  EXPECT_TRUE(session.wait_until([](const VtermReplay& t) { return shows(t, waiting_after("pa3xyz\r"), 24, 80); }, 5s))
      << screen_matches(session.screen(), waiting_after("pa3xyz\r"), 24, 80).message();
  break_off(session);
  EXPECT_TRUE(given_back(session));
}

TEST(Resize, MadeSmallerTheShowGoesOnWithWhatFitsAndLargerItComesBackWhole) {
  // The emulated screen is larger than the terminal is made below, so that text written past the
  // terminal's edge lands in cells that blank_outside can see instead of being clipped.
  PtySession session({.screen_rows = 30, .screen_columns = 100});
  ASSERT_TRUE(reach(session, title_card(), 10s));

  session.resize(20, 60);
  // Builds a predicate for one screen. The inner lambda holds a reference, which is sound for the
  // screens of the model cache but would dangle for a temporary Screen.
  const auto small = [](const Screen& screen) {
    return [&screen](const VtermReplay& t) { return shows(t, screen, 20, 60) && blank_outside(t, 20, 60, false); };
  };
  // Less than the title card's 1.8 s pause: the resize itself must bring the smaller frame, not
  // the next step of the show.
  EXPECT_TRUE(session.wait_until(small(title_card()), 1500ms)) << screen_matches(session.screen(), title_card(), 20, 60).message();
  EXPECT_TRUE(session.wait_until(small(callsign_prompt()), 20s))
      << screen_matches(session.screen(), callsign_prompt(), 20, 60).message();

  // What was cut off at 20 by 60 has to come back without a key being typed. The terminal now
  // exceeds the show, so the border around the 25 by 80 cells must be black as well as empty.
  session.resize(30, 100);
  EXPECT_TRUE(session.wait_until(
      [](const VtermReplay& t) { return shows(t, callsign_prompt()) && blank_outside(t, 25, 80, true); }, 5s))
      << screen_matches(session.screen(), callsign_prompt()).message();
  session.type("pa3xyz\r");
  EXPECT_TRUE(reach(session, waiting_after("pa3xyz\r"), 5s));
  break_off(session);
  EXPECT_TRUE(given_back(session));
}

// ---------------------------------------------------------------- end of input

struct EndCase {
  const char* name;
  Input input;
};
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }


class InputAtItsEnd : public ::testing::TestWithParam<EndCase> {};

// Both inputs give end of file at once: /dev/null has no bytes, and the pipe's writing end is
// closed before a key was sent. The show must still play up to the callsign prompt, since its
// pauses need no key, and end there with status 1.
TEST_P(InputAtItsEnd, EndsTheShowWhereAKeyIsNeededWithoutSpinning) {
  PtySession session({.input = GetParam().input});
  session.close_input();
  const auto prompt = reach(session, callsign_prompt(), 20s);
  ASSERT_TRUE(prompt) << screen_matches(session.screen(), callsign_prompt()).message();
  const auto end = session.wait_exit(5s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited && end->status == 1) << *end;
  // Counted from the moment the prompt was seen, so the time spent on the title card and the log
  // does not matter.
  EXPECT_LT(end->at - *prompt, 1s);
  EXPECT_EQ(session.error_output(), "zepmorl: input ended before the show was over\n");
  // A read of nothing, again and again, would have burnt the seconds of the show.
  EXPECT_LT(end->cpu_seconds, 1.0);
  EXPECT_TRUE(given_back(session));
}

INSTANTIATE_TEST_SUITE_P(Inputs, InputAtItsEnd,
                         ::testing::Values(EndCase{"DevNull", Input::dev_null}, EndCase{"ClosedPipe", Input::pipe}),
                         [](const auto& info) { return std::string(info.param.name); });

// googletest lists the parameterised cases under the prefix "Inputs/", so this plain TEST can
// share their suite name without clashing with the fixture class.
TEST(InputAtItsEnd, APipeThatEndsBeforeTheClosingKeyEndsTheShowOnItsLastScreen) {
  PtySession session({.input = Input::pipe});
  // These keys answer the prompts but hold none for the closing, which is the read that meets the
  // end of the pipe.
  session.type(answers);
  session.close_input();
  const Screen& last = waiting_after(answers);
  const auto shown = reach(session, last, 60s, testing::clock_cell);
  ASSERT_TRUE(shown) << screen_matches(session.screen(), last, 25, 80, testing::clock_cell).message();
  const auto end = session.wait_exit(5s);
  ASSERT_TRUE(end);
  // Status 1 although the last screen was reached: a show without its closing key counts as cut
  // short.
  EXPECT_TRUE(end->exited && end->status == 1) << *end;
  EXPECT_LT(end->at - *shown, 1s);
  EXPECT_EQ(session.error_output(), "zepmorl: input ended before the show was over\n");
  EXPECT_TRUE(given_back(session));
}

struct HangUpCase {
  const char* name;
  bool ignore_hangup;
};
void PrintTo(const HangUpCase& c, std::ostream* out) { *out << c.name; }


class TerminalHangsUp : public ::testing::TestWithParam<HangUpCase> {};

TEST_P(TerminalHangsUp, AtAPromptTheProgramEndsAtOnce) {
  // An ignored SIGHUP stays ignored across exec, which is how nohup works. The program then gets
  // no signal and has to learn of the loss from the terminal itself.
  PtySession session({.ignore_hangup = GetParam().ignore_hangup});
  ASSERT_TRUE(reach(session, callsign_prompt(), 20s));
  session.hang_up();
  const auto hung_up = Clock::now();
  const auto end = session.wait_exit(5s);
  ASSERT_TRUE(end) << "still running 5 s after the terminal went away";
  EXPECT_LT(end->at - hung_up, 1s);
  // Reads on a terminal that has hung up return at once, so a loop that took them for "no key yet"
  // would use up processor time until the wait gives up.
  EXPECT_LT(end->cpu_seconds, 1.0);
  if (GetParam().ignore_hangup) {
    EXPECT_TRUE(end->exited && end->status == 1) << *end;
    EXPECT_EQ(session.error_output(), "zepmorl: the terminal went away before the show was over\n");
  } else {
    EXPECT_EQ(end->signal, SIGHUP) << *end;
  }
}

INSTANTIATE_TEST_SUITE_P(HangUps, TerminalHangsUp,
                         ::testing::Values(HangUpCase{"SighupEndsIt", false}, HangUpCase{"UnderNohupInputEnds", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- output faults

enum class Loss { pipe_reader_gone_at_start, pipe_reader_gone_at_title_card, terminal_gone_at_title_card };

struct OutputCase {
  const char* name;
  Loss loss;
};
void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }


class OutputGoesAway : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputGoesAway, EndsQuietlyWithAFailureStatus) {
  const Loss loss = GetParam().loss;
  // The terminal case also ignores SIGHUP and takes its keys from a pipe; otherwise the signal or
  // the end of the input could finish the program before a failed write does.
  SessionOptions options;
  // Keys from a pipe that stays open: only the output ends the show.
  if (loss == Loss::terminal_gone_at_title_card) options.ignore_hangup = true, options.input = Input::pipe;
  else options.output = Output::pipe;
  PtySession session(options);
  if (loss == Loss::pipe_reader_gone_at_start) {
    session.close_output_reader();
  } else {
    ASSERT_TRUE(reach(session, title_card(), 10s));
    if (loss == Loss::pipe_reader_gone_at_title_card) session.close_output_reader();
    else session.hang_up();
  }
  const auto gone = Clock::now();
  // The next frame, the start-up log, is due 1.8 s after the title card.
  const auto end = session.wait_exit(10s);
  ASSERT_TRUE(end);
  // Writing to a pipe without a reader raises SIGPIPE, which kills by default. Asking for exited
  // and status 1 means that the failed write must be handled as an error and not end the program
  // by signal.
  EXPECT_TRUE(end->exited && end->status == 1) << *end;
  // Leaves 1.2 s of margin over the 1.8 s that may pass before the next frame is written and the
  // loss is noticed.
  EXPECT_LT(end->at - gone, 3s);
  EXPECT_LT(end->cpu_seconds, 1.0);
  EXPECT_EQ(session.error_output(), "");
  // After a hang-up there is no terminal left whose modes could be compared.
  if (loss != Loss::terminal_gone_at_title_card) {
    EXPECT_TRUE(testing::same_termios(session.termios_now(), session.termios_before()));
  }
}

INSTANTIATE_TEST_SUITE_P(Losses, OutputGoesAway,
                         ::testing::Values(OutputCase{"BrokenPipeFromTheStart", Loss::pipe_reader_gone_at_start},
                                           OutputCase{"PipeReaderGoneDuringTheShow", Loss::pipe_reader_gone_at_title_card},
                                           OutputCase{"TerminalGoneUnderNohup", Loss::terminal_gone_at_title_card}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OutputBlocked, ASignalWhileAFrameIsHalfWrittenStillGivesTheTerminalBack) {
  PtySession session({.screen_rows = 25, .screen_columns = 80});
  ASSERT_TRUE(reach(session, title_card(), 10s));
  // Nobody reads: every resize makes a whole frame, until the terminal's buffer is full.
  for (int i = 0; i < 60 && session.unread_output() < 2048; ++i) {
    session.resize(i % 2 ? 25 : 24, 80);
    std::this_thread::sleep_for(20ms);
  }
  // Forty more frames' worth of resizes after the mark was passed, so that the program is held up
  // in a write when the signal comes.
  for (int i = 0; i < 40; ++i) {
    session.resize(i % 2 ? 25 : 24, 80);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(session.unread_output(), 2048) << "the program's output did not back up";
  session.resize(25, 80);
  session.send_signal(SIGTERM);
  const auto end = session.wait_exit(10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGTERM) << *end;
  // The sequences that reset the modes must get through even though the frame before them may have
  // been cut short.
  EXPECT_TRUE(given_back(session));
}

// ---------------------------------------------------------------- bad bytes

struct BadBytes {
  const char* name;
  std::string bytes;
};
void PrintTo(const BadBytes& c, std::ostream* out) { *out << c.name; }


class BadBytesAtThePrompt : public ::testing::TestWithParam<BadBytes> {};

// What reaches the key decoder: the terminal acts on Ctrl+Z itself (here, where no
// shell can resume the show, by doing nothing), unless it comes inside a paste.
std::string as_the_terminal_passes_them(const std::string& bytes) {
  std::string passed;
  bool in_paste = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    passed += bytes[i];
    const std::string_view so_far(passed);
    if (so_far.ends_with("\x1b[200~")) in_paste = true;
    if (so_far.ends_with("\x1b[201~")) in_paste = false;
    if (bytes[i] == '\x1a' && !in_paste) passed.pop_back();
  }
  return passed;
}

// The screen is the model's for the same bytes, and every refused key rang the bell once.
void expect_taken_as_the_model_takes_them(PtySession& session, const std::string& typed) {
  const std::string bytes = as_the_terminal_passes_them(typed);
  const Screen& expected = waiting_after(bytes);
  KeyDecoder decoder;
  KeyQueue keys;
  for (char b : bytes) {
    decoder.feed(static_cast<std::uint8_t>(b), keys);
    // Taken as they come, as at the prompt: only the bytes' own refusals count.
    keys.clear();
  }
  decoder.elapsed(KeyDecoder::escape_timeout, keys);
  const auto refusals =
      static_cast<std::size_t>(model(bytes).beeps - model("").beeps + decoder.take_refusals());
  const std::size_t bells_before = bells(session.output());
  const auto rung = [&] { return bells(session.output()) - bells_before; };

  session.type(typed);
  // The screen may be final long before the last of the keys is taken; the last bell tells.
  EXPECT_TRUE(session.wait_until([&](const VtermReplay& t) { return rung() >= refusals && shows(t, expected); }, 30s))
      << rung() << " bells of " << refusals << "\n"
      << screen_matches(session.screen(), expected).message();
  session.pump(100ms);
  EXPECT_EQ(rung(), refusals);
}

TEST_P(BadBytesAtThePrompt, AreTakenAsTheModelTakesThem) {
  PtySession session;
  ASSERT_TRUE(reach(session, callsign_prompt(), 20s));
  expect_taken_as_the_model_takes_them(session, GetParam().bytes);
  break_off(session);
  EXPECT_TRUE(given_back(session));
}

// Every C0 byte but CR, LF, Ctrl+C and Esc, between letters; Backspace and Tab among them.
std::string control_bytes() {
  std::string s;
  // 32 values less the 4 left out make 28 pairs. The NUL gets in because it is appended as a
  // single char; as part of a C string it would end the text.
  for (int b = 0; b < 0x20; ++b)
    if (b != '\r' && b != '\n' && b != 0x03 && b != 0x1b) s += std::string("x") + static_cast<char>(b);
  return s + "\x7f" + "y";
}

std::string long_sequence() {
  std::string s = "\x1b[";
  // The parameters 0 to 99, each with its semicolon, take 290 bytes, and the whole sequence 293.
  // The "A" is its final byte, so the "cd" that follows in the test case is ordinary text again.
  for (int i = 0; i < 100; ++i) s += std::to_string(i) + ";";
  return s + "A";
}

// The last three cases break off inside a sequence or a character: the one ending in E2 96 lacks
// the third byte of a three-byte UTF-8 character. No further byte comes until the screen and the
// bells have been checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadBytesAtThePrompt,
    ::testing::Values(
        BadBytes{"InvalidUtf8", std::string("ab\xff\xfe\xc3\x28\xe2\x82x\xf0\x9f\x98y\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80z"
                                            "\xc3\xbc\xe2\x96\x91\xf0\x9f\x98\x80!")},
        BadBytes{"NulAndControlBytes", control_bytes()},
        BadBytes{"UnknownSequences", std::string("a\x1b[99~b\x1b[200~pasted\x1b[201~\x1b[?1;2c\x1b[12;40R\x1bOZ"
                                                 "\x1b[M !!\x1b[<0;10;10M\x1b[[A\x1b[1;5P\x1bP1$r\x1b\\q")},
        BadBytes{"SequenceLongerThanAnyKey", "ab" + long_sequence() + "cd"},
        BadBytes{"PartialSequenceAtTheEnd", std::string("abc\x1b[1;")},
        BadBytes{"LoneEscapeAtTheEnd", std::string("abc\x1b")},
        BadBytes{"PartialCharacterAtTheEnd", std::string("abc\xe2\x96")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BadBytesAtThePrompt, AHundredKilobytesPastedLeaveTheFirst255CharactersAsTheAnswer) {
  // 39 characters and no comma, which would get the answer refused. As 80 is not a multiple of 39,
  // each full row starts two characters further on than the one above, so a lost or doubled row
  // shows.
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789 .-";
  std::string paste;
  for (std::size_t i = 0; paste.size() < 100 * 1024; ++i) paste += letters[i % letters.size()];
  PtySession session;
  ASSERT_TRUE(reach(session, callsign_prompt(), 20s));
  expect_taken_as_the_model_takes_them(session, paste);

  // The prompt and 255 characters: to column 80 of row 16, all of rows 17 and 18, 67 cells of row 19.
  const VtermReplay& term = session.screen();
  // The prompt takes 52 cells, leaving 28 on row 16; with two rows of 80 that makes 188, and 67
  // remain for row 19. row_text drops blanks at a row's end, but the rows here end in "1", "3",
  // "5" and "u", so joining them loses nothing. Another alphabet or prompt length could put a
  // space there.
  const std::string echo = row_text(term, 16).substr(std::string(callsign_prompt_text).size()) + row_text(term, 17) +
                           row_text(term, 18) + row_text(term, 19);
  EXPECT_EQ(echo, paste.substr(0, 255));
  EXPECT_EQ(term.cursor(), (Position{19, 68}));

  session.type("\r");
  EXPECT_TRUE(session.wait_until([](const VtermReplay& t) { return row_text(t, 20) + " " == name_prompt_text; }, 5s))
      << row_text(term, 20);
  break_off(session);
  EXPECT_TRUE(given_back(session));
}

TEST(BadBytesAtThePrompt, AHundredKilobytesOfRandomBytes) {
  // The standard fixes the sequence mt19937 gives for a seed, so each run types the same bytes and
  // a failure can be repeated.
  std::mt19937 random(20240611);
  std::string noise;
  while (noise.size() < 100 * 1024) {
    const char b = static_cast<char>(random() & 0xFF);
    // Not the keys that would end the line or the show (Enter is also ESC O M).
    if (b != '\r' && b != '\n' && b != '\x03' && b != 'M') noise += b;
  }
  PtySession session;
  ASSERT_TRUE(reach(session, callsign_prompt(), 20s));
  expect_taken_as_the_model_takes_them(session, noise);
  break_off(session);
  EXPECT_TRUE(given_back(session));
}

// ---------------------------------------------------------------- type-ahead

TEST(TypeAhead, FourKilobytesTypedDuringTheTitleCardAreTakenInOrderWithNoneLost) {
  // Each line rings the bell twice (Backspace on an empty line, F1) and is
  // refused for its comma: a lost Backspace, F1 or line end changes the count
  // of bells, a lost comma takes the line as the answer.
  const auto line = [](int n) {
    char id[8];
    std::snprintf(id, sizeof id, "%04d", n);
    return std::string("\x7f,") + id + "\x1bOP\r";
  };
  std::string typed;
  for (int n = 1; n <= 400; ++n) typed += line(n);
  typed += "pa3xyz\r";
  for (int n = 401; n <= 405; ++n) typed += line(n);
  typed += "Ja";
  // 405 lines of 10 bytes, 7 for the callsign and 2 for "Ja" make 4059. Linux keeps no more than
  // 4096 bytes of unread terminal input, so a longer text could lose keys before the program had a
  // chance to read them.
  ASSERT_LE(typed.size(), 4096u);

  PtySession session;
  ASSERT_TRUE(reach(session, title_card(), 10s));
  session.type(typed);
  // Six refused callsigns fill 12 rows, the accepted one 1 and five refused names 10, which puts
  // the name being typed on row 24. Its "Ja" is the end of the input, so this row also shows that
  // all the keys were taken.
  const auto shown = session.wait_until(
      [](const VtermReplay& t) { return row_text(t, 24) == std::string(name_prompt_text) + "Ja"; }, 20s);
  ASSERT_TRUE(shown) << row_text(session.screen(), 24);
  session.pump(100ms);

  // The last lines, from the top: six refused callsigns, the answer, five refused names, the name being typed.
  const VtermReplay& term = session.screen();
  int row = 1;
  const auto expect_row = [&](const std::string& text) {
    EXPECT_EQ(row_text(term, row), text) << "row " << row;
    ++row;
  };
  for (int n = 395; n <= 400; ++n) {
    expect_row(callsign_prompt_text + line(n).substr(1, 5));
    expect_row("Redo from start");
  }
  expect_row(std::string(callsign_prompt_text) + "pa3xyz");
  for (int n = 401; n <= 405; ++n) {
    expect_row(name_prompt_text + line(n).substr(1, 5));
    expect_row("Redo from start");
  }
  expect_row(std::string(name_prompt_text) + "Ja");
  EXPECT_EQ(row_text(term, 25), "");
  // 812 in all, counted from the start of the session: 810 from the 405 lines, and 2 that do not
  // come from them.
  EXPECT_EQ(bells(session.output()), 2u + 2u * 405u);
  // The keys hold no Ctrl+Z, so they can go to the model as typed, without
  // as_the_terminal_passes_them.
  EXPECT_TRUE(screen_matches(term, waiting_after(typed)));
  break_off(session);
  EXPECT_TRUE(given_back(session));
}

}  // namespace
}  // namespace zepmorl
