// A terminal that hangs up while the show waits, with no SIGHUP to end the
// program: as under nohup, or with the pty not its controlling terminal. The
// program must notice the hang-up itself and end at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "harness/proc.hpp"
#include "harness/show_texts.hpp"
#include "support/pty_screen.hpp"
#include "support/pty_session.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::PtySession;
using testing::ShowModel;
using testing::VtermReplay;

using harness::answers;
constexpr char went_away[] = "zepmorl: the terminal went away before the show was over\n";
// What "at once" means, and what a loaded machine (two cores, sanitizers, parallel tests) may add to it.
constexpr auto at_once = 50ms;
constexpr auto loaded_machine_margin = 450ms;

const ShowModel& played_with_answers() {
  static const std::unique_ptr<ShowModel> model = testing::play_model(answers);
  return *model;
}

bool same_cells(const Screen& a, const Screen& b) {
  for (int row = 1; row <= Screen::rows; ++row)
    for (int column = 1; column <= Screen::columns; ++column)
      if (!(a.at(row, column) == b.at(row, column))) return false;
  return true;
}

double cpu_seconds_so_far(pid_t pid) {
  return static_cast<double>(std::max(harness::cpu_ticks(pid), 0LL)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

enum class Moment { title_card, longest_pause, closing_wait };

struct HangUpCase {
  const char* name;
  Moment moment;
  bool controlling_terminal;  // with it, SIGHUP is ignored as under nohup
};
void PrintTo(const HangUpCase& c, std::ostream* out) { *out << c.name; }

class HangUpWithoutSighup : public ::testing::TestWithParam<HangUpCase> {};

TEST_P(HangUpWithoutSighup, EndsTheProgramAtOnceWithoutSpinningOrLeavingAChild) {
  const HangUpCase& c = GetParam();
  PtySession session({.ignore_hangup = c.controlling_terminal, .controlling_terminal = c.controlling_terminal});
  const ShowModel& model = played_with_answers();
  const auto& pauses = model.pauses;
  const Screen* waiting = nullptr;
  std::chrono::nanoseconds wait_length = std::chrono::hours(1);  // the closing waits for ever
  std::function<bool(int, int)> skip = testing::clock_cell;
  if (c.moment == Moment::title_card) {
    waiting = &model.at_pauses.front();
    wait_length = pauses.front();
    skip = nullptr;
  } else if (c.moment == Moment::longest_pause) {
    const auto longest = static_cast<std::size_t>(std::max_element(pauses.begin(), pauses.end()) - pauses.begin());
    ASSERT_GT(longest, 0u);
    waiting = &model.at_pauses[longest];
    wait_length = pauses[longest];
    // Else the screen would not tell this pause from the one before.
    ASSERT_FALSE(same_cells(*waiting, model.at_pauses[longest - 1]));
  } else {
    ASSERT_TRUE(model.input_ended);
    waiting = &model.last;
  }
  if (c.moment != Moment::title_card) session.type(answers);

  const auto shown = session.wait_until(
      [&](const VtermReplay& term) { return testing::shows(term, *waiting, 25, 80, skip); }, 60s);
  ASSERT_TRUE(shown) << testing::screen_matches(session.screen(), *waiting, 25, 80, skip).message();
  session.pump(200ms);
  const double cpu_before = cpu_seconds_so_far(session.pid());
  session.hang_up();
  const auto hung_up = Clock::now();
  // Still in that wait: its end is far off.
  ASSERT_LT(hung_up - *shown, wait_length / 2);

  const auto end = session.wait_exit(10s);
  ASSERT_TRUE(end) << "still running 10 s after the terminal went away";
  const auto took = std::chrono::duration<double, std::milli>(end->at - hung_up);
  std::cout << "[ figure ] " << c.name << ": hang-up to exit " << took.count() << " ms\n";
  EXPECT_LT(end->at - hung_up, at_once + loaded_machine_margin);
  EXPECT_TRUE(end->exited && end->status == 1) << *end;
  EXPECT_EQ(session.error_output(), went_away);
  // A wait that kept waking on the dead terminal would burn CPU until its deadline.
  EXPECT_LT(end->cpu_seconds - cpu_before, 0.1);
  EXPECT_EQ(harness::processes_in_session(session.pid()), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    Waits, HangUpWithoutSighup,
    ::testing::Values(HangUpCase{"TitleCardUnderNohup", Moment::title_card, true},
                      HangUpCase{"LongestPauseUnderNohup", Moment::longest_pause, true},
                      HangUpCase{"LongestPauseWithoutControllingTerminal", Moment::longest_pause, false},
                      HangUpCase{"ClosingWaitUnderNohup", Moment::closing_wait, true},
                      HangUpCase{"ClosingWaitWithoutControllingTerminal", Moment::closing_wait, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zepmorl
