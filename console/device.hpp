#pragma once
// What the console needs of a real device: show the screen, ring the bell,
// tell the time, and bring in keys while the show waits.

#include <chrono>
#include <stdexcept>

#include "console/key.hpp"
#include "console/screen.hpp"

namespace zepmorl {

using SteadyTime = std::chrono::steady_clock::time_point;

// No key can ever come any more: input at its end or the terminal gone.
struct InputEnded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How what the visitor types reaches the show.
enum class TypedInput {
  // Each key as it is pressed, seen only as the show draws it (a terminal in raw mode).
  keys,
  // A line at a time, once Enter is pressed, the visitor's own terminal having
  // edited it and written it where its cursor stood: a session without a
  // terminal (ssh -T), a client in line mode.
  lines,
};

class Device {
 public:
  virtual ~Device() = default;

  // Makes the device show this screen; called before every wait.
  virtual void present(const Screen& screen) = 0;
  virtual void beep() = 0;

  virtual SteadyTime now() = 0;
  // The local time of day, from midnight.
  virtual std::chrono::nanoseconds time_of_day() = 0;

  // Returns at the deadline, having queued every key that arrived meanwhile.
  virtual void sleep_until(SteadyTime deadline, KeyQueue& keys) = 0;
  // Returns once keys holds at least one key. Throws InputEnded if none can come.
  virtual void wait_for_key(KeyQueue& keys) = 0;

  // Asked at every prompt and after every wait that brought keys.
  virtual TypedInput typed_input() const { return TypedInput::keys; }
};

}  // namespace zepmorl
