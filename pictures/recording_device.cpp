/*
 * Plays back prepared input against a virtual clock. Pauses move the clock forward at once, waits
 * for keys consume the prepared groups in order, and both first store the screen last presented.
 */
#include "pictures/recording_device.hpp"

#include <cstdint>
#include <utility>

namespace zepmorl::pictures {

RecordingDevice::RecordingDevice(std::vector<KeyQueue> handed, std::chrono::nanoseconds time_of_day)
    : handed_(std::make_move_iterator(handed.begin()), std::make_move_iterator(handed.end())),
      time_of_day_(time_of_day) {}

std::vector<KeyQueue> RecordingDevice::key_by_key(std::string_view typed) {
  std::vector<KeyQueue> groups;
  // The cast to an unsigned byte keeps characters from 0x80 up from turning negative.
  for (char ch : typed) groups.push_back({Key::character(static_cast<std::uint8_t>(ch))});
  return groups;
}

std::vector<KeyQueue> RecordingDevice::whole(const std::vector<std::string>& texts) {
  std::vector<KeyQueue> groups;
  for (const std::string& text : texts) {
    // An empty text still makes a group, so that wait adds no keys.
    KeyQueue& group = groups.emplace_back();
    for (char ch : text) group.push_back(Key::character(static_cast<std::uint8_t>(ch)));
  }
  return groups;
}

std::vector<Screen> RecordingDevice::held_for(HeldScreen::Hold hold) const {
  std::vector<Screen> screens;
  for (const HeldScreen& h : held_)
    if (h.hold == hold) screens.push_back(h.screen);
  return screens;
}

void RecordingDevice::sleep_until(SteadyTime deadline, KeyQueue&) {
  held_.push_back({HeldScreen::Hold::pause, shown_});
  // A deadline already past leaves the clock alone, so time never runs backwards.
  if (deadline > now_) now_ = deadline;
}

void RecordingDevice::wait_for_key(KeyQueue& keys) {
  // Stored before the check below, so the wait that finds no keys left is in the list too.
  held_.push_back({HeldScreen::Hold::keys, shown_});
  if (handed_.empty()) throw InputEnded("the prepared keys ran out");
  keys.insert(keys.end(), handed_.front().begin(), handed_.front().end());
  handed_.pop_front();
}

}  // namespace zepmorl::pictures
