// The recording device the tests, the benchmarks and the pictures play the
// show on: when keys reach the show, how its clock moves, and what it keeps.

#include "harness/recording_device.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "console/console.hpp"
#include "support/screen_text.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono_literals;
using harness::DeviceCall;
using harness::RecordingDevice;
using Call = DeviceCall::Kind;
using testing::row_of;

constexpr Key a = Key::character('a'), b = Key::character('b'), c = Key::character('c');

TEST(RecordingDevice, KeysTypedAheadArriveAtTheFirstWaitEvenAPause) {
  RecordingDevice device;
  device.type_ahead("ab");
  Console console(device);
  // Keys typed ahead are there before the show starts, so even a pause collects them. The clock
  // still moves by the full 5 ms: their arrival does not cut the pause short.
  console.wait_for(5ms);
  EXPECT_EQ(console.keys(), (KeyQueue{a, b}));
  EXPECT_EQ(device.now(), SteadyTime{} + 5ms);
}

TEST(RecordingDevice, HandedKeysComeOnlyAtWaitsForKeysEachGroupWholeAndLateByItsDelay) {
  // Each group has a delay, counted from the start of the wait that takes it, and its keys come
  // together.
  RecordingDevice device({{250ms, {a}}, {0ms, {b, c}}});
  Console console(device);
  console.write_text("first");
  console.wait_for(5ms);
  EXPECT_TRUE(console.keys().empty()) << "a pause took keys meant for a wait for keys";
  EXPECT_EQ(console.wait_key(), a);
  // The 5 ms of the pause and the 250 ms of the first group add up to 255 ms.
  EXPECT_EQ(device.now(), SteadyTime{} + 5ms + 250ms);
  console.write_text(" second");
  EXPECT_EQ(console.wait_key(), b);
  EXPECT_EQ(console.keys(), KeyQueue{c}) << "the rest of a group waits in the queue";
  // This takes the c left in the queue. It causes no key wait on the device, so the list below has
  // three: for a, for b with c, and the empty one that ends the input.
  console.wait_key();
  EXPECT_THROW(console.wait_key(), InputEnded);

  const std::vector<Call> kinds = {Call::present, Call::pause, Call::present, Call::key_wait,
                                   Call::present, Call::key_wait, Call::present, Call::key_wait};
  std::vector<Call> seen;
  for (const DeviceCall& call : device.calls()) seen.push_back(call.kind);
  EXPECT_EQ(seen, kinds);
  EXPECT_EQ(device.calls()[1].requested, 5ms);
  EXPECT_EQ(device.calls()[3].keys, KeyQueue{a});
  // The time kept is that of the keys' arrival, not of the wait's start at 5 ms.
  EXPECT_EQ(device.calls()[3].at, SteadyTime{} + 255ms);
  EXPECT_TRUE(device.calls().back().keys.empty()) << "the wait that found no keys is kept too";

  const auto held = device.held();
  // One screen is kept for each hold, the pause and the three key waits, so index 2 is the wait
  // that brought b and c.
  ASSERT_EQ(held.size(), 4u);
  EXPECT_EQ(held[0].hold, Call::pause);
  EXPECT_EQ(row_of(held[0].screen, 1), "first");
  EXPECT_EQ(row_of(held[2].screen, 1), "first second");
  EXPECT_EQ(device.held_at(Call::key_wait).size(), 3u);
  EXPECT_EQ(device.pauses(), std::vector<std::chrono::nanoseconds>{5ms});
}

TEST(RecordingDevice, APastDeadlineLeavesTheClockWhereItIs) {
  RecordingDevice device;
  KeyQueue keys;
  device.sleep_until(SteadyTime{} + 10ms, keys);
  device.sleep_until(SteadyTime{} + 4ms, keys);
  EXPECT_EQ(device.now(), SteadyTime{} + 10ms);
  // A pause is recorded as the deadline less the time now, here 4 - 10 = -6 ms, even though the
  // clock does not run back.
  EXPECT_EQ(device.pauses(), (std::vector<std::chrono::nanoseconds>{10ms, -6ms}));
}

}  // namespace
}  // namespace zepmorl
