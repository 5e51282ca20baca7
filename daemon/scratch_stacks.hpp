#pragma once
// A few large stacks that the visitors' threads borrow for the deep calls: the
// renderer's frame comparison takes some 160 KiB of stack and terminfo's
// reader more, which, touched on every visitor's own stack, would stay
// resident once per visitor. Borrowed for the call and given back, they are
// touched once per stack, and each visitor's thread keeps a small stack.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zepmorl::daemon {

class ScratchStacks {
 public:
  static constexpr std::size_t stack_bytes = 1024 * 1024;

  // count: how many calls may run at once (one per CPU is plenty).
  explicit ScratchStacks(std::size_t count);
  ~ScratchStacks();
  ScratchStacks(const ScratchStacks&) = delete;
  ScratchStacks& operator=(const ScratchStacks&) = delete;

  // Runs the call on a borrowed stack, on this thread; what it throws is thrown here.
  void run(const std::function<void()>& call);

  struct Slot;

 private:
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<std::size_t> turn_{0};  // whose stack a caller waits for when all are busy
};

}  // namespace zepmorl::daemon
