// The load benchmark's visitors must arrive evenly: in bursts, the starts
// queue behind each other and the time to the title card measures the burst.
#include <gtest/gtest.h>

#include "bench/serve_load/load.hpp"

namespace zepmorl::load {
namespace {

TEST(LoadArrivals, SessionsStartEvenlyOverTheArrivalTime) {
  for (int n : {2, 3, 100, 1000, 5000}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(arrival(0, n), Clock::duration{});
    EXPECT_EQ(arrival(n - 1, n), Clock::duration{arrivals});
    const auto even = Clock::duration{arrivals} / (n - 1);
    for (int i = 1; i < n; ++i) {
      const auto gap = arrival(i, n) - arrival(i - 1, n);
      ASSERT_LE(std::chrono::abs(gap - even), Clock::duration{1}) << "between sessions " << i - 1 << " and " << i;
    }
  }
  EXPECT_EQ(arrival(0, 1), Clock::duration{});
}

}  // namespace
}  // namespace zepmorl::load
