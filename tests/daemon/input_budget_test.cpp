// What a visitor may send: a paste's burst at once, then a steady rate far
// above any typist's; past it, spent for good.

#include <gtest/gtest.h>

#include "daemon/input_budget.hpp"

namespace zepmorl::daemon {
namespace {

using namespace std::chrono_literals;

// Runs each case's timed spends through a fresh InputBudget and checks the answer to every one.
// Time is handed in as an offset from one fixed start, so sixty seconds pass without sleeping. The
// steps of a case share one budget, so an earlier spend decides what a later one may still take.
TEST(InputBudget, ABurstThenASteadyRateAndPastItSpentForGood) {
  const SteadyTime start{};
  const auto burst = static_cast<std::size_t>(InputBudget::burst_bytes);
  const auto per_second = static_cast<std::size_t>(InputBudget::bytes_per_second);
  struct Step {
    std::chrono::milliseconds at;
    std::size_t bytes;
    bool within;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a whole burst at once", {{0ms, burst, true}}},
      {"one byte past the burst", {{0ms, burst, true}, {0ms, 1, false}}},
      {"the burst, then the rate for ten seconds",
       {{0ms, burst, true}, {1000ms, per_second, true}, {2000ms, per_second, true}, {6000ms, 4 * per_second, true}, {6000ms, 1, false}}},
      {"idle time refills no more than a burst", {{0ms, 1, true}, {60000ms, burst, true}, {60000ms, 1, false}}},
      {"spent stays spent", {{0ms, burst + 1, false}, {60000ms, 1, false}}},
      {"a typist for a minute", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps = c.steps;
    // A case without steps gets 600 spends of 8 bytes, 100 ms apart, from 0 to 59900 ms: 80 bytes
    // a second, all expected within.
    if (steps.empty())
      for (int i = 0; i < 600; ++i) steps.push_back({std::chrono::milliseconds(i * 100), 8, true});
    InputBudget budget(start);
    for (const Step& step : steps) EXPECT_EQ(budget.spend(step.bytes, start + step.at), step.within) << step.at.count();
  }
}

}  // namespace
}  // namespace zepmorl::daemon
