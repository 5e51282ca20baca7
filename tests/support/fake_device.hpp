#pragma once
// A device for tests: keys come from a script, time passes only when the show
// waits, and every pause, beep and frame is recorded.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/device.hpp"

namespace zepmorl::testing {

class FakeDevice : public Device {
 public:
  FakeDevice() = default;

  // Keys typed ahead: they are all there from the start.
  FakeDevice& type(std::string_view cp437_text) {
    for (char ch : cp437_text) script_.push_back(Key::character(static_cast<std::uint8_t>(ch)));
    return *this;
  }
  FakeDevice& press(Key key) {
    script_.push_back(key);
    return *this;
  }
  void set_time_of_day(std::chrono::nanoseconds t) { time_of_day_ = t; }

  void present(const Screen& screen) override {
    ++frames;
    last_frame = screen;
  }
  void beep() override {
    ++beeps;
    events.push_back("beep");
  }
  SteadyTime now() override { return now_; }
  std::chrono::nanoseconds time_of_day() override { return time_of_day_; }

  void sleep_until(SteadyTime deadline, KeyQueue& keys) override {
    pauses.push_back(deadline - now_);
    screens_at_pauses.push_back(last_frame);
    events.push_back("pause");
    if (deadline > now_) now_ = deadline;
    take_script(keys);
  }
  void wait_for_key(KeyQueue& keys) override {
    take_script(keys);
    if (keys.empty()) throw InputEnded("the test's key script ran out");
  }

  int frames = 0;
  int beeps = 0;
  Screen last_frame;
  std::vector<std::chrono::nanoseconds> pauses;
  std::vector<Screen> screens_at_pauses;  // what stood on screen during each pause
  std::vector<std::string> events;

 private:
  void take_script(KeyQueue& keys) {
    for (Key key : script_) keys.push_back(key);
    script_.clear();
  }

  std::vector<Key> script_;
  SteadyTime now_{};
  std::chrono::nanoseconds time_of_day_{std::chrono::hours(12)};
};

}  // namespace zepmorl::testing
