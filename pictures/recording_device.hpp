#pragma once
// A device that plays the show at once, without sleeping: it keeps every
// screen the show holds, for a pause or for keys, hands over one prepared
// answer each time the show waits for keys, and rings no bell.

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "console/device.hpp"

namespace zepmorl::pictures {

struct HeldScreen {
  enum class Hold { pause, keys } hold;
  Screen screen;
};

class RecordingDevice : public Device {
 public:
  // Each answer is code page 437 text, handed over whole at one wait for keys.
  RecordingDevice(std::vector<std::string> answers, std::chrono::nanoseconds time_of_day);

  void present(const Screen& screen) override { shown_ = screen; }
  void beep() override {}
  SteadyTime now() override { return now_; }
  std::chrono::nanoseconds time_of_day() override { return time_of_day_; }
  void sleep_until(SteadyTime deadline, KeyQueue& keys) override;
  void wait_for_key(KeyQueue& keys) override;
  void poll(KeyQueue&) override {}

  const std::vector<HeldScreen>& held() const { return held_; }

 private:
  std::deque<std::string> answers_;
  std::chrono::nanoseconds time_of_day_;
  SteadyTime now_{};
  Screen shown_;
  std::vector<HeldScreen> held_;
};

}  // namespace zepmorl::pictures
