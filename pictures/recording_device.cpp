#include "pictures/recording_device.hpp"

#include <cstdint>
#include <utility>

namespace zepmorl::pictures {

RecordingDevice::RecordingDevice(std::vector<std::string> answers, std::chrono::nanoseconds time_of_day)
    : answers_(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end())),
      time_of_day_(time_of_day) {}

void RecordingDevice::sleep_until(SteadyTime deadline, KeyQueue&) {
  held_.push_back({HeldScreen::Hold::pause, shown_});
  if (deadline > now_) now_ = deadline;
}

void RecordingDevice::wait_for_key(KeyQueue& keys) {
  held_.push_back({HeldScreen::Hold::keys, shown_});
  if (answers_.empty()) throw InputEnded("the pictures' answers ran out");
  for (char ch : answers_.front()) keys.push_back(Key::character(static_cast<std::uint8_t>(ch)));
  answers_.pop_front();
}

}  // namespace zepmorl::pictures
