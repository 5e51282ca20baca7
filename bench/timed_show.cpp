#include "bench/timed_show.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "console/console.hpp"
#include "terminal/terminal.hpp"
#include "show/show.hpp"

namespace zepmorl::bench {
namespace {

// Passes everything on to the real device; only adds clock readings.
class TimedDevice : public Device {
 public:
  TimedDevice(Device& inner, std::vector<PauseTiming>& pauses) : inner_(inner), pauses_(pauses) {}

  void present(const Screen& screen) override { inner_.present(screen); }
  void beep() override { inner_.beep(); }
  // The console takes the deadline from this reading, just before it sleeps.
  SteadyTime now() override { return last_now_ = inner_.now(); }
  std::chrono::nanoseconds time_of_day() override { return inner_.time_of_day(); }
  void sleep_until(SteadyTime deadline, KeyQueue& keys) override {
    const SteadyTime set_at = last_now_;
    inner_.sleep_until(deadline, keys);
    const SteadyTime woke = std::chrono::steady_clock::now();
    pauses_.push_back({deadline - set_at, woke - set_at});
  }
  void wait_for_key(KeyQueue& keys) override { inner_.wait_for_key(keys); }

 private:
  Device& inner_;
  std::vector<PauseTiming>& pauses_;
  SteadyTime last_now_{};
};

}  // namespace

int run_timed_show(std::vector<PauseTiming>& pauses) {
  try {
    Terminal terminal(STDIN_FILENO, STDOUT_FILENO);
    TimedDevice device(terminal, pauses);
    Console console(device);
    return play_show(console);
  } catch (const std::exception& e) {
    // The terminal has been given back; the benchmark's own stderr is still its own.
    std::fprintf(stderr, "zepmorl_bench: the timed show: %s\n", e.what());
  }
  return 1;
}

}  // namespace zepmorl::bench
