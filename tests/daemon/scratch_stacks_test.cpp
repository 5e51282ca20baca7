// The scratch stacks the daemon's visitors borrow for deep calls: a call far
// deeper than a visitor's own stack runs, what it throws comes back, and many
// threads share a few stacks.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "daemon/scratch_stacks.hpp"

namespace zepmorl::daemon {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool stacks_switch = false;
#else
constexpr bool stacks_switch = true;
#endif

// Touches most of a 512 KiB frame, so that it cannot run on a small stack.
[[gnu::noinline]] int deep_call() {
  volatile char frame[512 * 1024];
  std::memset(const_cast<char*>(frame), 1, sizeof frame);
  int sum = 0;
  for (std::size_t i = 0; i < sizeof frame; i += 4096) sum += frame[i];
  return sum;
}

struct DeepRun {
  ScratchStacks* stacks;
  int result = 0;
};

void* on_small_stack(void* argument) {
  auto& run = *static_cast<DeepRun*>(argument);
  run.stacks->run([&] { run.result = deep_call(); });
  return nullptr;
}

TEST(ScratchStacks, ADeepCallRunsFromASmallStack) {
  if (!stacks_switch) GTEST_SKIP() << "under the sanitizers the call runs on the thread's own stack";
  ScratchStacks stacks(2);
  std::vector<DeepRun> runs(8, DeepRun{&stacks});
  std::vector<pthread_t> threads(runs.size());
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(pthread_create(&threads[i], &attributes, on_small_stack, &runs[i]), 0);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  for (const DeepRun& run : runs) EXPECT_EQ(run.result, 128);  // one byte of each of its 128 pages
}

TEST(ScratchStacks, WhatTheCallThrowsIsThrownToTheCaller) {
  ScratchStacks stacks(1);
  EXPECT_THROW(stacks.run([] { throw std::runtime_error("from the scratch stack"); }), std::runtime_error);
  // The stack is free again, and calls after it run as before.
  int calls = 0;
  for (int i = 0; i < 3; ++i) stacks.run([&] { ++calls; });
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace zepmorl::daemon
