// The fibers the daemon plays its visitors' shows on: many wait at once on one
// thread, each woken by its own socket or deadline; a deep call runs off the
// fiber's small stack; a stop wakes every wait; an exception in flight stays
// with the fiber that threw it across other fibers' waits.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/fiber_worker.hpp"

namespace zepmorl::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t fiber_stack = 1024 * 1024;
#else
constexpr std::size_t fiber_stack = 64 * 1024;
#endif

void wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 5000ms) {
  const auto give_up = Clock::now() + bound;
  while (!done() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
}

struct SocketPair {
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) throw std::runtime_error("socketpair");
  }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2];
};

TEST(FiberWorker, ManyFibersSleepAtOnceOnOneThreadAndEachWakesAtItsOwnDeadline) {
  testing::internal::CaptureStderr();
  FiberWorker worker(fiber_stack);
  constexpr int count = 200;
  std::vector<Clock::duration> late(count);
  std::atomic<int> done{0};
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(worker.spawn([&, i](Waiter& waiter) {
      const auto deadline = start + 50ms + std::chrono::milliseconds(i % 10);
      EXPECT_EQ(waiter.wait(-1, 0, deadline), Ready::timeout);
      late[static_cast<std::size_t>(i)] = Clock::now() - deadline;
      ++done;
    }));
  wait_until([&] { return done == count; });
  ASSERT_EQ(done, count);
  for (const auto l : late) {
    EXPECT_GE(l, 0ns);
    // Late only by the machine's own delay: a deadline missed would wait for the next event, or for ever.
    EXPECT_LT(l, 500ms);
  }
  wait_until([&] { return worker.fibers() == 0; });
  EXPECT_EQ(worker.fibers(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a deadline that comes is no error of the event loop";
}

// Deadlines come due in their order, whatever the order they were asked in and
// however many waits left early, woken by their sockets: the order of the
// wake-ups is the worker's alone, so a machine's load cannot change it.
TEST(FiberWorker, DeadlinesWakeInTheirOrderWhenWaitsInBetweenEndEarly) {
  FiberWorker worker(fiber_stack);
  constexpr int count = 600;
  std::vector<SocketPair> sockets(count / 2);
  for (auto& pair : sockets) ASSERT_EQ(send(pair.fds[1], "k", 1, MSG_NOSIGNAL), 1);
  std::atomic<bool> all_spawned{false};
  Clock::time_point base;
  std::vector<Clock::time_point> woken;  // the worker's thread alone writes it
  std::atomic<int> done{0}, early{0};
  // Holds the thread until every fiber is spawned, so that all ask for their deadlines before any is due.
  worker.spawn([&](Waiter&) {
    while (!all_spawned) std::this_thread::yield();
    base = Clock::now() + 100ms;
  });
  for (int i = 0; i < count; ++i)
    worker.spawn([&, i](Waiter& waiter) {
      auto deadline = base + std::chrono::microseconds((i * 7919 % count) * 50);
      if (i % 2 == 0) {
        // In the middle of the heap, gone at the first look at the sockets; then asked again, later.
        if (waiter.wait(sockets[static_cast<std::size_t>(i / 2)].fds[0], POLLIN, deadline) == Ready::input) ++early;
        deadline += 5ms;
      }
      if (waiter.wait(-1, 0, deadline) == Ready::timeout) woken.push_back(deadline);
      ++done;
    });
  all_spawned = true;
  wait_until([&] { return done == count; });
  ASSERT_EQ(done, count);
  EXPECT_EQ(early, count / 2);
  ASSERT_EQ(woken.size(), static_cast<std::size_t>(count));
  EXPECT_TRUE(std::is_sorted(woken.begin(), woken.end()));
}

TEST(FiberWorker, ASocketWakesOnlyItsOwnFiberAndKeysTypedDuringASleepAreRead) {
  FiberWorker worker(fiber_stack);
  SocketPair a, b;
  std::atomic<int> a_woke{0}, b_timeouts{0};
  std::string a_read;
  std::atomic<bool> a_done{false};
  worker.spawn([&](Waiter& waiter) {
    // Asleep while the bytes come: the wait still returns at once for them.
    while (a_read.size() < 5) {
      if (waiter.wait(a.fds[0], POLLIN, Clock::now() + 2s) != Ready::input) break;
      ++a_woke;
      char buffer[16];
      const ssize_t n = recv(a.fds[0], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) a_read.append(buffer, static_cast<std::size_t>(n));
    }
    a_done = true;
  });
  worker.spawn([&](Waiter& waiter) {
    for (int i = 0; i < 3; ++i)
      if (waiter.wait(b.fds[0], POLLIN, Clock::now() + 30ms) == Ready::timeout) ++b_timeouts;
  });
  ASSERT_EQ(send(a.fds[1], "hello", 5, 0), 5);
  wait_until([&] { return a_done.load() && worker.fibers() == 0; });
  EXPECT_EQ(a_read, "hello");
  EXPECT_GE(a_woke, 1);
  EXPECT_EQ(b_timeouts, 3);
}

// A wait that timed out leaves its socket watched for the next one: a wait for
// something else (writing after reading, another socket) must watch that instead.
TEST(FiberWorker, AWaitAfterOneThatTimedOutWatchesWhatItAsksFor) {
  struct Case {
    const char* name;
    bool other_socket;
    short events;
  };
  const Case cases[] = {
      {"the same socket, for room to write", false, POLLOUT},
      {"another socket, with input waiting", true, POLLIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FiberWorker worker(fiber_stack);
    SocketPair first, second;
    ASSERT_EQ(send(second.fds[1], "k", 1, MSG_NOSIGNAL), 1);
    std::atomic<bool> done{false};
    Ready quiet = Ready::input, then = Ready::timeout;
    worker.spawn([&](Waiter& waiter) {
      quiet = waiter.wait(first.fds[0], POLLIN, Clock::now() + 20ms);
      then = waiter.wait(c.other_socket ? second.fds[0] : first.fds[0], c.events, Clock::now() + 2s);
      done = true;
    });
    wait_until([&] { return done.load(); });
    EXPECT_EQ(quiet, Ready::timeout) << "nothing was sent on the first socket";
    EXPECT_EQ(then, Ready::input);
  }
}

TEST(FiberWorker, EachNewInputWakesTheFiberAgain) {
  FiberWorker worker(fiber_stack);
  SocketPair pair;
  std::atomic<int> reads{0};
  std::string read;
  worker.spawn([&](Waiter& waiter) {
    while (reads < 3 && waiter.wait(pair.fds[0], POLLIN, Clock::now() + 5s) == Ready::input) {
      char buffer[16];
      const ssize_t n = recv(pair.fds[0], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        read.append(buffer, static_cast<std::size_t>(n));
        ++reads;
      }
    }
  });
  // A key at a time, each sent once the last was read.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send(pair.fds[1], "abc" + i, 1, MSG_NOSIGNAL), 1);
    wait_until([&] { return reads > i; }, 2000ms);
    ASSERT_EQ(reads, i + 1) << "key " << i << " woke nothing";
  }
  wait_until([&] { return worker.fibers() == 0; });
  EXPECT_EQ(read, "abc");
}

// The stop and a socket's input seen in one look: the fiber is woken once.
TEST(FiberWorker, AStopAndInputAtOnceResumeTheFiberOnce) {
  FiberWorker worker(fiber_stack);
  SocketPair pair;
  std::atomic<bool> spinning{false}, release{false};
  std::atomic<int> ended{0};
  worker.spawn([&](Waiter& waiter) {
    waiter.wait(pair.fds[0], POLLIN, SteadyTime::max());
    waiter.wait(pair.fds[0], POLLIN, SteadyTime::max());
    ++ended;
  });
  // Holds the thread, so that both are there when the worker next looks.
  worker.spawn([&](Waiter&) {
    spinning = true;
    while (!release) {
    }
    ++ended;
  });
  wait_until([&] { return spinning.load(); });
  ASSERT_EQ(send(pair.fds[1], "k", 1, MSG_NOSIGNAL), 1);
  worker.stop();
  release = true;
  wait_until([&] { return worker.fibers() == 0; });
  EXPECT_EQ(worker.fibers(), 0);
  EXPECT_EQ(ended, 2);
}

// Waiting for a deadline is the kernel's: the worker's thread does not spin meanwhile.
TEST(FiberWorker, ASleepCostsNoProcessorTime) {
  FiberWorker worker(fiber_stack);
  std::atomic<bool> done{false};
  const std::clock_t before = std::clock();
  const auto started = Clock::now();
  worker.spawn([&](Waiter& waiter) {
    waiter.wait(-1, 0, Clock::now() + 300ms);
    done = true;
  });
  wait_until([&] { return done.load(); });
  const double cpu = static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_TRUE(done);
  // Far below the sleep's length, however loaded the machine: a spinning loop costs about all of it.
  EXPECT_LT(cpu, wall / 3) << cpu << " s of processor time in " << wall << " s";
}

// A socket registered for one wait and then for another socket's: the first is
// still known to the worker's epoll when the fiber comes back to it.
TEST(FiberWorker, AFiberMayWaitOnTwoSocketsInTurn) {
  FiberWorker worker(fiber_stack);
  SocketPair first, second;
  ASSERT_EQ(send(first.fds[1], "a", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(send(second.fds[1], "b", 1, MSG_NOSIGNAL), 1);
  std::vector<Ready> got;
  std::atomic<bool> done{false};
  worker.spawn([&](Waiter& waiter) {
    for (const int fd : {first.fds[0], second.fds[0], first.fds[0], second.fds[0]})
      got.push_back(waiter.wait(fd, POLLIN, Clock::now() + 2s));
    done = true;
  });
  wait_until([&] { return done.load(); });
  EXPECT_EQ(got, std::vector<Ready>(4, Ready::input));
}

TEST(FiberWorker, WritingWaitsForRoomAndAStallEndsInTime) {
  FiberWorker worker(fiber_stack);
  SocketPair pair;
  std::atomic<bool> done{false};
  Ready last = Ready::input;
  worker.spawn([&](Waiter& waiter) {
    const std::string chunk(4096, 'x');
    // The peer never reads: the socket fills, and the wait for room times out.
    for (;;) {
      if (send(pair.fds[0], chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) continue;
      last = waiter.wait(pair.fds[0], POLLOUT, Clock::now() + 50ms);
      break;
    }
    done = true;
  });
  wait_until([&] { return done.load(); });
  EXPECT_EQ(last, Ready::timeout);
}

TEST(FiberWorker, FibersThatNeverWaitButYieldLeaveTheOthersTheirTurns) {
  FiberWorker worker(fiber_stack);
  SocketPair pair;
  std::atomic<bool> stop_spinning{false};
  std::atomic<long> turns{0};
  // Two busy visitors, each always finding work: only their yields give the thread away.
  for (int i = 0; i < 2; ++i)
    worker.spawn([&](Waiter& waiter) {
      while (!stop_spinning) {
        ++turns;
        waiter.yield();
      }
    });
  std::atomic<bool> slept{false}, read{false};
  Clock::duration sleep_late{}, read_late{};
  worker.spawn([&](Waiter& waiter) {
    const auto deadline = Clock::now() + 20ms;
    waiter.wait(-1, 0, deadline);
    sleep_late = Clock::now() - deadline;
    slept = true;
  });
  const auto sent_at = Clock::now() + 30ms;
  worker.spawn([&](Waiter& waiter) {
    EXPECT_EQ(waiter.wait(pair.fds[0], POLLIN, Clock::now() + 5s), Ready::input);
    read_late = Clock::now() - sent_at;
    read = true;
  });
  std::this_thread::sleep_until(sent_at);
  ASSERT_EQ(send(pair.fds[1], "k", 1, MSG_NOSIGNAL), 1);
  wait_until([&] { return slept && read; });
  stop_spinning = true;
  EXPECT_TRUE(slept && read) << "a fiber waiting for time or its socket never had its turn";
  EXPECT_GT(turns.load(), 10) << "the busy fibers did not go on either";
  // Bounds for a loaded machine; without the yields' fairness they are never met at all.
  EXPECT_LT(sleep_late, 200ms);
  EXPECT_LT(read_late, 200ms);
  wait_until([&] { return worker.fibers() == 0; });
}

TEST(FiberWorker, ASocketThatCannotBeWaitedForIsAnErrorNotInput) {
  FiberWorker worker(fiber_stack);
  // A regular file cannot be watched by epoll: no wait can ever tell it is ready.
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::atomic<bool> done{false};
  Ready got = Ready::input;
  worker.spawn([&](Waiter& waiter) {
    got = waiter.wait(fileno(file), POLLOUT, Clock::now() + 1s);
    done = true;
  });
  wait_until([&] { return done.load(); });
  std::fclose(file);
  EXPECT_EQ(got, Ready::error);
}

// Touches most of a 512 KiB frame: far more than a fiber's own stack.
[[gnu::noinline]] int deep_call() {
  volatile char frame[512 * 1024];
  std::memset(const_cast<char*>(frame), 1, sizeof frame);
  int sum = 0;
  for (std::size_t i = 0; i < sizeof frame; i += 4096) sum += frame[i];
  return sum;
}

TEST(FiberWorker, ADeepCallRunsOffTheFibersStackAndWhatItThrowsComesBack) {
  FiberWorker worker(fiber_stack);
  std::atomic<int> sum{0};
  std::string caught;
  std::atomic<bool> done{false};
  worker.spawn([&](Waiter& waiter) {
    waiter.run_deep([&] { sum = deep_call(); });
    try {
      waiter.run_deep([] { throw std::runtime_error("from the deep"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    done = true;
  });
  wait_until([&] { return done.load(); });
  EXPECT_EQ(sum, 128);
  EXPECT_EQ(caught, "from the deep");
}

TEST(FiberWorker, AStopWakesEveryWaitAndLaterWaitsReturnAtOnce) {
  FiberWorker worker(fiber_stack);
  SocketPair pair;
  constexpr int count = 50;
  std::atomic<int> stopped{0}, stopped_again{0};
  for (int i = 0; i < count; ++i)
    worker.spawn([&, i](Waiter& waiter) {
      const Ready ready = i % 2 ? waiter.wait(pair.fds[0], POLLIN, SteadyTime::max())
                                : waiter.wait(-1, 0, Clock::now() + 1h);
      if (ready == Ready::stop) ++stopped;
      if (waiter.wait(pair.fds[0], POLLIN, Clock::now() + 1h) == Ready::stop) ++stopped_again;
    });
  wait_until([&] { return false; }, 50ms);
  const auto asked = Clock::now();
  worker.stop();
  wait_until([&] { return worker.fibers() == 0; });
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_EQ(stopped, count);
  EXPECT_EQ(stopped_again, count);
  EXPECT_FALSE(worker.spawn([](Waiter&) {}));
}

TEST(FiberWorker, AFiberThatWaitsInsideACatchBlockKeepsItsExceptionWhileOthersThrowAndCatch) {
  FiberWorker worker(fiber_stack);
  constexpr int count = 20;
  std::atomic<int> intact{0};
  for (int i = 0; i < count; ++i)
    worker.spawn([&, i](Waiter& waiter) {
      try {
        throw std::runtime_error("fiber " + std::to_string(i));
      } catch (const std::runtime_error& e) {
        // Others throw and catch while this one waits within its handler.
        for (int k = 0; k < 3; ++k) waiter.wait(-1, 0, Clock::now() + std::chrono::milliseconds(1 + (i + k) % 3));
        try {
          throw;
        } catch (const std::runtime_error& again) {
          if (std::string(again.what()) == "fiber " + std::to_string(i) && std::uncaught_exceptions() == 0) ++intact;
        }
      }
    });
  wait_until([&] { return worker.fibers() == 0; });
  EXPECT_EQ(intact, count);
}

// The process's memory mappings and open descriptors, as the kernel lists them.
std::size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}
// The C library's allocator maps and unmaps a few areas of its own as it goes:
// far fewer than a stack left behind per fiber would add.
constexpr std::size_t allocator_slack = 16;

// Fills a kilobyte a frame with its mark down to depth frames, lets the other
// fibers run at the bottom, and finds every frame's mark intact on the way back.
[[gnu::noinline]] bool marks_kept(Waiter& waiter, unsigned char mark, int depth) {
  volatile unsigned char frame[1024];
  for (auto& byte : frame) byte = mark;
  const bool below = depth > 1 ? marks_kept(waiter, mark, depth - 1) : waiter.yield() == Ready::timeout;
  bool kept = below;
  for (const auto& byte : frame) kept = kept && byte == mark;
  return kept;
}

// Half of every stack in use while all of a round's fibers wait, round after
// round on the stacks the last one gave back: a stack handed out at the wrong
// address would fault (one given back a page off drifts further each round, so
// there are rounds enough to cross the unused half), one handed to two fibers at
// once would mix their marks.
TEST(FiberWorker, StacksGivenBackServeTheNextFibersWholeAndEachToOneFiber) {
  FiberWorker worker(fiber_stack);
  constexpr int rounds = 12, per_round = 100;
  constexpr int depth = static_cast<int>(fiber_stack / 2 / 1024) - 4;
  std::atomic<int> intact{0};
  std::size_t mapped_after_first = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < per_round; ++i)
      ASSERT_TRUE(worker.spawn([&intact, mark = static_cast<unsigned char>(i)](Waiter& waiter) {
        if (marks_kept(waiter, mark, depth)) ++intact;
      }));
    wait_until([&] { return worker.fibers() == 0; });
    ASSERT_EQ(worker.fibers(), 0);
    if (round == 0) mapped_after_first = mappings();
  }
  EXPECT_EQ(intact, rounds * per_round);
  // More fibers than the stacks kept end in every round: those past them are
  // unmapped whole. A stack kept or cut short each round would add a mapping or two.
  EXPECT_LT(mappings(), mapped_after_first + allocator_slack) << "stacks left mapped";
}

// A worker ended leaves no descriptor open and no stack mapped.
TEST(FiberWorker, AWorkerEndedGivesBackWhatItTook) {
  const auto life = [] {
    FiberWorker worker(fiber_stack);
    SocketPair pair;
    for (int i = 0; i < 100; ++i)
      worker.spawn([&](Waiter& waiter) { waiter.wait(pair.fds[0], POLLIN, Clock::now() + 5ms); });
    wait_until([&] { return worker.fibers() == 0; });
  };
  life();  // the thread's stack and memory arena are kept by the C library, once
  const std::size_t descriptors = open_descriptors(), mapped = mappings();
  life();
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_LT(mappings(), mapped + allocator_slack);
}

TEST(FiberWorker, WhatABodyThrowsEndsOnlyItsFiberAndIsReported) {
  testing::internal::CaptureStderr();
  {
    FiberWorker worker(fiber_stack);
    std::atomic<bool> other{false};
    worker.spawn([](Waiter&) { throw std::runtime_error("a visit's fault"); });
    worker.spawn([](Waiter&) { throw 42; });
    worker.spawn([&](Waiter& waiter) {
      waiter.wait(-1, 0, Clock::now() + 10ms);
      other = true;
    });
    wait_until([&] { return worker.fibers() == 0; });
    EXPECT_TRUE(other);
  }
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("a visit ended: a visit's fault"), std::string::npos) << reported;
  EXPECT_NE(reported.find("a visit ended by an unknown error"), std::string::npos) << reported;
}

// A visitor past the process's map count (or its memory) gets no stack: what
// the body owns (the visitor's socket, their place at the front) is handed to
// the refusal, not dropped with the body.
TEST(FiberWorker, ABodyWithNoStackToBeHadIsRefusedNotDropped) {
  testing::internal::CaptureStderr();
  {
    // More than a process's whole address space: the stack's mapping fails.
    FiberWorker worker(std::size_t{1} << 48);
    std::atomic<int> played{0}, refused{0};
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(worker.spawn([&](Waiter&) { ++played; }, [&] { ++refused; }));
    wait_until([&] { return refused == 3; });
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(played, 0);
    EXPECT_EQ(worker.fibers(), 0);
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no memory for a visitor's stack"), std::string::npos);
}

}  // namespace
}  // namespace zepmorl::daemon
