#pragma once
// A device that plays the show at once, without sleeping: it keeps every
// screen the show holds, for a pause or for keys, hands over the next prepared
// group of keys each time the show waits for keys, and rings no bell.

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "console/device.hpp"

namespace zepmorl::pictures {

struct HeldScreen {
  enum class Hold { pause, keys } hold;
  Screen screen;
};

class RecordingDevice : public Device {
 public:
  // Each wait for keys takes the next group whole; once they are gone, input has ended.
  RecordingDevice(std::vector<KeyQueue> handed, std::chrono::nanoseconds time_of_day);

  // Code page 437 text, one key per wait: as typed after each echo.
  static std::vector<KeyQueue> key_by_key(std::string_view typed);
  // Each text whole at one wait.
  static std::vector<KeyQueue> whole(const std::vector<std::string>& texts);

  void present(const Screen& screen) override { shown_ = screen; }
  void beep() override {}
  SteadyTime now() override { return now_; }
  std::chrono::nanoseconds time_of_day() override { return time_of_day_; }
  void sleep_until(SteadyTime deadline, KeyQueue& keys) override;
  void wait_for_key(KeyQueue& keys) override;

  const std::vector<HeldScreen>& held() const { return held_; }
  // The screens held for pauses, or for keys, in order.
  std::vector<Screen> held_for(HeldScreen::Hold hold) const;
  // The last screen shown: after the show's end, the one it ends on.
  const Screen& shown() const { return shown_; }

 private:
  std::deque<KeyQueue> handed_;
  std::chrono::nanoseconds time_of_day_;
  SteadyTime now_{};
  Screen shown_;
  std::vector<HeldScreen> held_;
};

}  // namespace zepmorl::pictures
