#pragma once
// A thread that plays many visitors' shows at once, each on a fiber with a
// small stack of its own. A fiber runs until it waits (Waiter), and the thread
// sleeps in one epoll wait for every fiber's socket and deadline: a visitor
// costs no thread, and a thousand pauses cost one wake-up each, not a thread
// switch. A fiber never moves to another thread.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/waiter.hpp"

namespace zepmorl::daemon {

class FiberWorker {
 public:
  using Body = std::function<void(Waiter&)>;

  // stack_bytes: each fiber's own stack.
  explicit FiberWorker(std::size_t stack_bytes);
  ~FiberWorker();  // stops, and waits for the thread once its fibers have ended
  FiberWorker(const FiberWorker&) = delete;
  FiberWorker& operator=(const FiberWorker&) = delete;

  // From any thread: the body plays on a new fiber of this worker. What it
  // throws is written to stderr. False when the worker is stopping. When no
  // stack can be had for it (the memory, or the process's map count, spent),
  // refused runs instead, on the worker's thread, for what the body owns.
  bool spawn(Body body, std::function<void()> refused = {});
  // From any thread: every wait from now on returns Ready::stop, at once.
  void stop();
  // Fibers started and not yet ended.
  int fibers() const { return fibers_.load(); }

  struct Fiber;

 private:
  struct StackReturn;

  void loop();
  void take_spawned();
  void resume(Fiber& fiber);
  void end(Fiber& fiber);
  void wake(Fiber& fiber, Ready why);
  void* take_stack();
  void give_back_stack(void* stack);
  // The deadlines, a binary heap of the fibers waiting for one: each fiber
  // knows its place in it, so a wait woken by its socket leaves it at once.
  void add_deadline(Fiber& fiber, SteadyTime due);
  void drop_deadline(Fiber& fiber);
  struct Deadline {
    SteadyTime due;
    Fiber* fiber;
  };
  void place_deadline(std::size_t at, Deadline deadline);
  // What an epoll event names: a fiber's slot, and which fiber held it, so
  // that a stale event for a fiber since ended finds none.
  Fiber* named_by(std::uint64_t word) const;

  std::size_t stack_bytes_;
  int epoll_ = -1;
  int wake_fd_ = -1;  // an eventfd: spawned fibers or a stop to look at
  std::atomic<bool> stopping_{false};
  std::atomic<int> fibers_{0};
  std::mutex spawn_mutex_;
  struct Spawned {
    Body body;
    std::function<void()> refused;
  };
  std::vector<Spawned> spawned_;
  // Only the worker's thread touches what follows.
  const void* main_stack_bottom_ = nullptr;  // for the sanitizers' fiber switches
  std::size_t main_stack_size_ = 0;
  struct Slot {
    Fiber* fiber = nullptr;
    std::uint32_t generation = 0;
  };
  std::vector<Slot> slots_;  // every fiber started and not ended, by slot
  std::vector<std::uint32_t> free_slots_;
  std::vector<Deadline> deadlines_;
  std::vector<Fiber*> runnable_;
  std::vector<void*> free_stacks_;
  std::thread thread_;
};

}  // namespace zepmorl::daemon
