#include "daemon/scratch_stacks.hpp"

#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>

namespace zepmorl::daemon {

// The sanitizers do not follow a thread onto another stack: there the call runs where it is.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool switch_stacks = false;
#else
constexpr bool switch_stacks = true;
#endif

struct ScratchStacks::Slot {
  std::mutex mutex;
  void* stack = nullptr;
  ucontext_t call_context{}, caller_context{};
  const std::function<void()>* call = nullptr;
  std::exception_ptr thrown;
};

ScratchStacks::ScratchStacks(std::size_t count) {
  if (!switch_stacks) return;
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    auto slot = std::make_unique<Slot>();
    // A guard page below, as a thread's own stack has.
    void* area = mmap(nullptr, stack_bytes + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (area == MAP_FAILED) throw std::runtime_error("no memory for the scratch stacks");
    mprotect(area, 4096, PROT_NONE);
    slot->stack = area;
    slots_.push_back(std::move(slot));
  }
}

ScratchStacks::~ScratchStacks() {
  for (auto& slot : slots_) munmap(slot->stack, stack_bytes + 4096);
}

namespace {

// makecontext hands on only ints: the slot comes as its address's two halves.
void on_scratch_stack(unsigned high, unsigned low) {
  auto& slot = *reinterpret_cast<ScratchStacks::Slot*>(static_cast<std::uintptr_t>(high) << 32 | low);
  try {
    (*slot.call)();
  } catch (...) {
    slot.thrown = std::current_exception();
  }
  // Returning resumes the caller through uc_link.
}

}  // namespace

void ScratchStacks::run(const std::function<void()>& call) {
  if (slots_.empty()) return call();
  // A free stack if there is one; otherwise wait for the one this thread's turn falls on.
  std::unique_lock<std::mutex> lock;
  Slot* slot = nullptr;
  for (auto& candidate : slots_)
    if (std::unique_lock attempt(candidate->mutex, std::try_to_lock); attempt) {
      lock = std::move(attempt);
      slot = candidate.get();
      break;
    }
  if (!slot) {
    slot = slots_[turn_++ % slots_.size()].get();
    lock = std::unique_lock(slot->mutex);
  }
  slot->call = &call;
  slot->thrown = nullptr;
  getcontext(&slot->call_context);
  slot->call_context.uc_stack.ss_sp = static_cast<char*>(slot->stack) + 4096;
  slot->call_context.uc_stack.ss_size = stack_bytes;
  slot->call_context.uc_link = &slot->caller_context;
  const auto address = reinterpret_cast<std::uintptr_t>(slot);
  makecontext(&slot->call_context, reinterpret_cast<void (*)()>(on_scratch_stack), 2,
              static_cast<unsigned>(address >> 32), static_cast<unsigned>(address & 0xffffffffu));
  swapcontext(&slot->caller_context, &slot->call_context);
  const std::exception_ptr thrown = slot->thrown;
  slot->thrown = nullptr;
  lock.unlock();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace zepmorl::daemon
