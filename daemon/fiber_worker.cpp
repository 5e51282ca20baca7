#include "daemon/fiber_worker.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <stdexcept>

#include <boost/context/fiber.hpp>
#include <boost/context/preallocated.hpp>
#include <boost/context/stack_context.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace zepmorl::daemon {

namespace context = boost::context;

namespace {

constexpr std::size_t guard_bytes = 4096;
// Stacks kept for the next fibers: a crowd's stacks are not unmapped and mapped again one by one.
constexpr std::size_t kept_stacks = 64;
// The most events one look at the sockets takes; the rest wait for the next look.
constexpr int events_per_look = 256;
// The epoll event of the worker's own eventfd.
constexpr std::uint64_t wake_event = ~std::uint64_t{0};
constexpr std::size_t no_place = ~std::size_t{0};

// The C++ runtime keeps the exceptions being handled per thread. A fiber that
// waits inside a catch block must not find another fiber's there when it
// resumes: each fiber keeps its own, swapped in and out with it.
struct ExceptionsInFlight {
  void* caught = nullptr;
  unsigned int uncaught = 0;
};

ExceptionsInFlight& thread_exceptions() {
  return *reinterpret_cast<ExceptionsInFlight*>(abi::__cxa_get_globals());
}

// The sanitizers must be told of every switch between stacks.
void start_switch([[maybe_unused]] void** fake_stack, [[maybe_unused]] const void* bottom,
                  [[maybe_unused]] std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#endif
}

void finish_switch([[maybe_unused]] void* fake_stack, [[maybe_unused]] const void** old_bottom,
                   [[maybe_unused]] std::size_t* old_size) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake_stack, old_bottom, old_size);
#endif
}

}  // namespace

struct FiberWorker::Fiber final : Waiter {
  Fiber(FiberWorker& owner, Body call, void* area) : worker(owner), body(std::move(call)), stack(area) {}

  Ready wait(int fd, short events, SteadyTime until) override;
  Ready yield() override;
  void run_deep(const std::function<void()>& call) override;
  // Back to the worker, until it resumes this fiber.
  void switch_out();
  // The fiber's own first frame: gives back the worker to switch to as it ends.
  context::fiber run(context::fiber&& from);

  FiberWorker& worker;
  Body body;
  void* stack;  // the mapping: a guard page, then the stack
  context::fiber suspended;  // this fiber, while it waits
  context::fiber worker_side;  // the worker, while this fiber runs
  void* fake_stack = nullptr;
  ExceptionsInFlight exceptions;
  int armed_fd = -1;  // the socket last registered with the worker's epoll
  short armed_events = 0;
  bool armed = false;  // registered and not yet reported: a wait that ended on its deadline leaves it so
  bool waiting = false;
  std::size_t deadline_place = no_place;  // in the worker's heap of deadlines
  std::uint32_t slot = 0, generation = 0;
  Ready woken = Ready::timeout;
  const std::function<void()>* deep = nullptr;
  std::exception_ptr deep_thrown;
};

// The stack is given back from the worker's own stack once the fiber has left it for good.
struct FiberWorker::StackReturn {
  FiberWorker* worker;
  void deallocate(context::stack_context& stack) noexcept {
    worker->give_back_stack(static_cast<char*>(stack.sp) - stack.size - guard_bytes);
  }
};

Ready FiberWorker::Fiber::wait(int fd, short events, SteadyTime until) {
  if (worker.stopping_) return Ready::stop;
  // A pause ends on its deadline with the socket still watched: the next wait needs no new registration.
  if (fd >= 0 && !(armed && armed_fd == fd && armed_events == events)) {
    epoll_event event{};
    event.events = static_cast<std::uint32_t>(events) | EPOLLONESHOT;
    event.data.u64 = std::uint64_t{generation} << 32 | slot;
    // Armed once per wait: a socket is watched only while its fiber waits for it.
    int op = armed_fd == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(worker.epoll_, op, fd, &event) != 0) {
      // A socket closed and its number reused, or one registered before.
      op = errno == ENOENT ? EPOLL_CTL_ADD : errno == EEXIST ? EPOLL_CTL_MOD : -1;
      if (op < 0 || epoll_ctl(worker.epoll_, op, fd, &event) != 0) {
        armed_fd = -1;
        armed = false;
        return Ready::error;
      }
    }
    armed_fd = fd;
    armed_events = events;
    armed = true;
  } else if (fd < 0 && until <= std::chrono::steady_clock::now()) {
    return Ready::timeout;
  }
  if (until != SteadyTime::max()) worker.add_deadline(*this, until);
  waiting = true;
  switch_out();
  return woken;
}

// Due at once, it is woken after the worker's next look at the sockets, behind
// every fiber runnable now: two busy fibers cannot keep the others waiting.
Ready FiberWorker::Fiber::yield() {
  if (worker.stopping_) return Ready::stop;
  worker.add_deadline(*this, std::chrono::steady_clock::now());
  waiting = true;
  switch_out();
  return woken == Ready::stop ? Ready::stop : Ready::timeout;
}

void FiberWorker::Fiber::run_deep(const std::function<void()>& call) {
  deep = &call;
  switch_out();
  if (deep_thrown) std::rethrow_exception(std::exchange(deep_thrown, nullptr));
}

void FiberWorker::Fiber::switch_out() {
  start_switch(&fake_stack, worker.main_stack_bottom_, worker.main_stack_size_);
  worker_side = std::move(worker_side).resume();
  finish_switch(fake_stack, nullptr, nullptr);
}

context::fiber FiberWorker::Fiber::run(context::fiber&& from) {
  worker_side = std::move(from);
  finish_switch(nullptr, &worker.main_stack_bottom_, &worker.main_stack_size_);
  {
    // Destroyed here, on the fiber: what the body holds may still wait as it ends.
    Body call = std::move(body);
    try {
      call(*this);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zepmorl-daemon: a visit ended: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "zepmorl-daemon: a visit ended by an unknown error\n");
    }
  }
  start_switch(nullptr, worker.main_stack_bottom_, worker.main_stack_size_);
  return std::move(worker_side);
}

FiberWorker::FiberWorker(std::size_t stack_bytes) : stack_bytes_((stack_bytes + 4095) / 4096 * 4096) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_fd_ < 0) throw std::runtime_error(std::string("no event loop: ") + std::strerror(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = wake_event;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd_, &event) != 0)
    throw std::runtime_error(std::string("no event loop: ") + std::strerror(errno));
  thread_ = std::thread([this] { loop(); });
}

FiberWorker::~FiberWorker() {
  stop();
  thread_.join();
  for (void* stack : free_stacks_) munmap(stack, stack_bytes_ + guard_bytes);
  close(wake_fd_);
  close(epoll_);
}

bool FiberWorker::spawn(Body body, std::function<void()> refused) {
  {
    const std::lock_guard lock(spawn_mutex_);
    if (stopping_) return false;
    spawned_.push_back({std::move(body), std::move(refused)});
  }
  ++fibers_;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
  return true;
}

void FiberWorker::stop() {
  {
    const std::lock_guard lock(spawn_mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
}

void* FiberWorker::take_stack() {
  if (!free_stacks_.empty()) {
    void* stack = free_stacks_.back();
    free_stacks_.pop_back();
    return stack;
  }
  void* area = mmap(nullptr, stack_bytes_ + guard_bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  // A guard page below, as a thread's own stack has: an overflow faults, it does not overwrite.
  if (mprotect(area, guard_bytes, PROT_NONE) != 0) {
    munmap(area, stack_bytes_ + guard_bytes);
    return nullptr;
  }
  return area;
}

void FiberWorker::give_back_stack(void* stack) {
  if (free_stacks_.size() < kept_stacks) free_stacks_.push_back(stack);
  else munmap(stack, stack_bytes_ + guard_bytes);
}

void FiberWorker::take_spawned() {
  std::vector<Spawned> bodies;
  {
    const std::lock_guard lock(spawn_mutex_);
    bodies.swap(spawned_);
  }
  for (auto& [body, refused] : bodies) {
    void* stack = take_stack();
    if (!stack) {
      std::fprintf(stderr, "zepmorl-daemon: no memory for a visitor's stack\n");
      --fibers_;
      if (refused) refused();
      continue;
    }
    auto* fiber = new Fiber(*this, std::move(body), stack);
    context::stack_context area;
    area.size = stack_bytes_;
    area.sp = static_cast<char*>(stack) + guard_bytes + stack_bytes_;
    fiber->suspended = context::fiber(std::allocator_arg, context::preallocated(area.sp, area.size, area),
                                      StackReturn{this},
                                      [fiber](context::fiber&& from) { return fiber->run(std::move(from)); });
    if (free_slots_.empty()) {
      fiber->slot = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      fiber->slot = free_slots_.back();
      free_slots_.pop_back();
    }
    Slot& slot = slots_[fiber->slot];
    slot.fiber = fiber;
    fiber->generation = slot.generation;
    runnable_.push_back(fiber);
  }
}

void FiberWorker::resume(Fiber& fiber) {
  for (;;) {
    ExceptionsInFlight& exceptions = thread_exceptions();
    const ExceptionsInFlight mine = exceptions;
    exceptions = fiber.exceptions;
    void* fake_stack = nullptr;
    start_switch(&fake_stack, static_cast<char*>(fiber.stack) + guard_bytes, stack_bytes_);
    fiber.suspended = std::move(fiber.suspended).resume();
    finish_switch(fake_stack, nullptr, nullptr);
    fiber.exceptions = exceptions;
    exceptions = mine;
    if (!fiber.deep) break;
    try {
      (*fiber.deep)();
    } catch (...) {
      fiber.deep_thrown = std::current_exception();
    }
    fiber.deep = nullptr;
  }
  // A fiber that ended left nothing to resume, and its stack is back in the pool.
  if (!fiber.suspended) end(fiber);
}

void FiberWorker::end(Fiber& fiber) {
  Slot& slot = slots_[fiber.slot];
  slot.fiber = nullptr;
  ++slot.generation;
  free_slots_.push_back(fiber.slot);
  delete &fiber;
  --fibers_;
}

void FiberWorker::wake(Fiber& fiber, Ready why) {
  if (!fiber.waiting) return;
  fiber.waiting = false;
  fiber.woken = why;
  if (fiber.deadline_place != no_place) drop_deadline(fiber);
  runnable_.push_back(&fiber);
}

void FiberWorker::place_deadline(std::size_t at, Deadline deadline) {
  deadlines_[at] = deadline;
  deadline.fiber->deadline_place = at;
}

void FiberWorker::add_deadline(Fiber& fiber, SteadyTime due) {
  const Deadline added{due, &fiber};
  std::size_t at = deadlines_.size();
  deadlines_.push_back(added);
  // Up past every later one above it.
  while (at > 0 && added.due < deadlines_[(at - 1) / 2].due) {
    place_deadline(at, deadlines_[(at - 1) / 2]);
    at = (at - 1) / 2;
  }
  place_deadline(at, added);
}

void FiberWorker::drop_deadline(Fiber& fiber) {
  std::size_t at = fiber.deadline_place;
  fiber.deadline_place = no_place;
  const Deadline last = deadlines_.back();
  deadlines_.pop_back();
  if (last.fiber == &fiber) return;
  // The last one takes the dropped one's place, then moves up or down to where it belongs.
  while (at > 0 && last.due < deadlines_[(at - 1) / 2].due) {
    place_deadline(at, deadlines_[(at - 1) / 2]);
    at = (at - 1) / 2;
  }
  for (;;) {
    const std::size_t left = 2 * at + 1, right = left + 1;
    std::size_t first = at;
    SteadyTime first_due = last.due;
    if (left < deadlines_.size() && deadlines_[left].due < first_due) first = left, first_due = deadlines_[left].due;
    if (right < deadlines_.size() && deadlines_[right].due < first_due) first = right;
    if (first == at) break;
    place_deadline(at, deadlines_[first]);
    at = first;
  }
  place_deadline(at, last);
}

FiberWorker::Fiber* FiberWorker::named_by(std::uint64_t word) const {
  const auto slot = static_cast<std::uint32_t>(word);
  if (slot >= slots_.size() || slots_[slot].generation != static_cast<std::uint32_t>(word >> 32)) return nullptr;
  return slots_[slot].fiber;
}

void FiberWorker::loop() {
  std::vector<Fiber*> running;
  epoll_event events[events_per_look];
  for (;;) {
    take_spawned();
    while (!runnable_.empty()) {
      running.swap(runnable_);
      for (Fiber* fiber : running) resume(*fiber);
      running.clear();
    }
    if (stopping_ && slots_.size() == free_slots_.size()) {
      const std::lock_guard lock(spawn_mutex_);
      if (spawned_.empty()) return;
      continue;
    }
    timespec timeout{};
    const timespec* wait_for = nullptr;
    if (!deadlines_.empty()) {
      const auto left = std::max(deadlines_.front().due - std::chrono::steady_clock::now(), SteadyTime::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      wait_for = &timeout;
    }
    int n = epoll_pwait2(epoll_, events, events_per_look, wait_for, nullptr);
    if (n < 0 && errno == ENOSYS) {
      // A kernel before 5.11: to the millisecond, rounded up so that no deadline is woken early.
      const long long ms = wait_for ? (timeout.tv_sec * 1000LL + (timeout.tv_nsec + 999'999) / 1'000'000) : -1;
      n = epoll_wait(epoll_, events, events_per_look, static_cast<int>(std::min<long long>(ms, 1 << 30)));
    }
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "zepmorl-daemon: epoll: %s\n", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == wake_event) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t r = read(wake_fd_, &count, sizeof count);
        continue;
      }
      if (Fiber* fiber = named_by(events[i].data.u64)) {
        fiber->armed = false;
        wake(*fiber, Ready::input);
      }
    }
    if (stopping_)
      for (const Slot& slot : slots_)
        if (slot.fiber) wake(*slot.fiber, Ready::stop);
    const auto now = std::chrono::steady_clock::now();
    while (!deadlines_.empty() && deadlines_.front().due <= now) wake(*deadlines_.front().fiber, Ready::timeout);
  }
}

}  // namespace zepmorl::daemon
