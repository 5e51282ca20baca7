#pragma once
// A device that plays the show at once, on a clock that moves only where the
// show waits: keys come from a script, and every call the show makes is kept,
// with each screen it presents. Tests, benchmarks and the pictures play the
// show on it.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "console/device.hpp"

namespace zepmorl::harness {

struct DeviceCall {
  enum class Kind { present, beep, pause, key_wait } kind;
  SteadyTime at;  // the device's clock; for a key wait, once its keys were handed over
  // The index in frames() of the screen presented, or of the one standing
  // during a pause or key wait; -1 before the first present.
  int frame = -1;
  std::chrono::nanoseconds requested{};  // pause: the length the show asked for
  KeyQueue keys;                         // key wait: the keys handed over
};

struct HeldScreen {
  DeviceCall::Kind hold;  // pause or key_wait
  Screen screen;
};

// Keys handed over together at one wait for keys, this long after it began.
struct Typing {
  std::chrono::nanoseconds after{};
  KeyQueue keys;
};

class RecordingDevice : public Device {
 public:
  // Each wait for keys takes the next group whole; once they are gone, input has ended.
  explicit RecordingDevice(std::vector<Typing> typing = {},
                           std::chrono::nanoseconds time_of_day = std::chrono::hours(12));

  // Code page 437 text, one key per wait: as typed after each echo.
  static std::vector<Typing> key_by_key(std::string_view cp437_text);
  // Each text whole at one wait.
  static std::vector<Typing> whole(const std::vector<std::string>& cp437_texts);

  // Keys typed ahead: all of them queued at the next wait of either kind.
  RecordingDevice& type_ahead(std::string_view cp437_text);
  RecordingDevice& type_ahead(Key key);
  void set_time_of_day(std::chrono::nanoseconds since_midnight) { time_of_day_ = since_midnight; }
  // As a session without a terminal: what is typed comes a line at a time, echoed by the visitor's terminal.
  void set_typed_input(TypedInput input) { typed_input_ = input; }

  void present(const Screen& screen) override;
  void beep() override;
  SteadyTime now() override { return now_; }
  std::chrono::nanoseconds time_of_day() override { return time_of_day_; }
  void sleep_until(SteadyTime deadline, KeyQueue& keys) override;
  void wait_for_key(KeyQueue& keys) override;
  TypedInput typed_input() const override { return typed_input_; }

  const std::vector<DeviceCall>& calls() const { return calls_; }
  // Every screen presented, in order.
  const std::vector<Screen>& frames() const { return frames_; }
  // The last screen presented: after the show's end, the one it ends on.
  const Screen& shown() const;
  // The screens standing during each pause and each wait for keys, in order.
  std::vector<HeldScreen> held() const;
  // Those of one kind of wait only.
  std::vector<Screen> held_at(DeviceCall::Kind kind) const;
  // The lengths the show asked its pauses to last, in order.
  std::vector<std::chrono::nanoseconds> pauses() const;
  int count(DeviceCall::Kind kind) const;

 private:
  void record(DeviceCall::Kind kind, std::chrono::nanoseconds requested = {}, KeyQueue keys = {});
  bool hand_typed_ahead(KeyQueue& keys);

  std::vector<Typing> typing_;
  std::size_t next_typing_ = 0;
  KeyQueue typed_ahead_;
  std::chrono::nanoseconds time_of_day_;
  TypedInput typed_input_ = TypedInput::keys;
  SteadyTime now_{};
  std::vector<Screen> frames_;
  std::vector<DeviceCall> calls_;
};

}  // namespace zepmorl::harness
