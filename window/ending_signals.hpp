#pragma once
// SIGTERM, SIGINT and SIGHUP for a program whose main thread sleeps in SDL's
// event wait: they are blocked in every thread, and one thread of their own
// takes them and wakes the event wait, so that the program can shut its window
// and audio down before it dies of the signal.

#include <atomic>
#include <mutex>
#include <thread>

namespace zepmorl {

// Thrown out of a device's wait once an ending signal has come.
struct EndedBySignal {
  int signal;
};

class EndingSignals {
 public:
  // Before any other thread starts: they all inherit the blocked mask.
  EndingSignals();
  ~EndingSignals();
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

  // The signal that came, 0 while none has.
  int pending() const { return pending_.load(); }
  // The errno of a wait for the signals that failed, 0 while none has: from
  // then on none is taken, so the program must end by itself.
  int failure() const { return failure_.load(); }
  // Whether a signal may push an event to wake SDL's wait: only while SDL's events are up.
  void wake_sdl(bool on);

  // Stops taking the signals and ends the program of this one, as if unhandled.
  [[noreturn]] void die_of(int signal);

 private:
  void take();
  void wake();
  void stop();

  int signal_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<int> pending_{0};
  std::atomic<int> failure_{0};
  std::mutex wake_lock_;
  bool wakes_sdl_ = false;
  std::thread taker_;
};

}  // namespace zepmorl
