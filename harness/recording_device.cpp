/*
 * Stands in for a real terminal by keeping its own clock, which moves only in the two waiting
 * calls and never sleeps. Presents, beeps, pauses and key waits each append an entry to calls_,
 * stamped with that clock and the index of the newest screen in frames_. Keys come from two
 * sources: those typed ahead, drained whole at the next wait of either kind, and the scripted
 * groups, taken one per key wait when nothing was typed ahead. The queries afterwards are worked
 * out from calls_ and frames_.
 */
#include "harness/recording_device.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace zepmorl::harness {

namespace {
KeyQueue keys_of(std::string_view cp437_text) {
  KeyQueue keys;
  // Where char is signed, codes above 127 are negative; the cast brings them back, as -37 to 219.
  for (char ch : cp437_text) keys.push_back(Key::character(static_cast<std::uint8_t>(ch)));
  return keys;
}
}  // namespace

RecordingDevice::RecordingDevice(std::vector<Typing> typing, std::chrono::nanoseconds time_of_day)
    : typing_(std::move(typing)), time_of_day_(time_of_day) {}

std::vector<Typing> RecordingDevice::key_by_key(std::string_view cp437_text) {
  std::vector<Typing> typing;
  for (char ch : cp437_text) typing.push_back({{}, keys_of(std::string_view(&ch, 1))});
  return typing;
}

std::vector<Typing> RecordingDevice::whole(const std::vector<std::string>& cp437_texts) {
  std::vector<Typing> typing;
  for (const std::string& text : cp437_texts) typing.push_back({{}, keys_of(text)});
  return typing;
}

RecordingDevice& RecordingDevice::type_ahead(std::string_view cp437_text) {
  for (Key key : keys_of(cp437_text)) typed_ahead_.push_back(key);
  return *this;
}

RecordingDevice& RecordingDevice::type_ahead(Key key) {
  typed_ahead_.push_back(key);
  return *this;
}

void RecordingDevice::present(const Screen& screen) {
  // The screen goes in before the call is recorded, so that the entry's index points at it: 0 for
  // the first.
  frames_.push_back(screen);
  record(DeviceCall::Kind::present);
}

void RecordingDevice::beep() { record(DeviceCall::Kind::beep); }

void RecordingDevice::sleep_until(SteadyTime deadline, KeyQueue& keys) {
  // Recorded before the clock moves, so the entry holds the time the pause began.
  record(DeviceCall::Kind::pause, deadline - now_);
  // A deadline already past leaves the clock where it is: at 5 s with a deadline of 3 s, the pause
  // is logged as -2 s and the time stays 5 s.
  now_ = std::max(now_, deadline);
  hand_typed_ahead(keys);
}

void RecordingDevice::wait_for_key(KeyQueue& keys) {
  const std::size_t before = keys.size();
  // Keys typed ahead are handed over without moving the clock, and the scripted group stays for a
  // later wait.
  if (!hand_typed_ahead(keys) && next_typing_ < typing_.size()) {
    const Typing& next = typing_[next_typing_++];
    now_ += std::chrono::duration_cast<SteadyTime::duration>(next.after);
    keys.insert(keys.end(), next.keys.begin(), next.keys.end());
  }
  // The queue may still hold keys from earlier, so only those past its old length are logged.
  record(DeviceCall::Kind::key_wait, {}, KeyQueue(keys.begin() + static_cast<std::ptrdiff_t>(before), keys.end()));
  // The whole queue counts here, so leftover keys let the show go on. The wait that ends the input
  // is already in calls_ when this throws.
  if (keys.empty()) throw InputEnded("the recorded show's keys ran out");
}

bool RecordingDevice::hand_typed_ahead(KeyQueue& keys) {
  if (typed_ahead_.empty()) return false;
  keys.insert(keys.end(), typed_ahead_.begin(), typed_ahead_.end());
  typed_ahead_.clear();
  return true;
}

void RecordingDevice::record(DeviceCall::Kind kind, std::chrono::nanoseconds requested, KeyQueue keys) {
  calls_.push_back({kind, now_, static_cast<int>(frames_.size()) - 1, requested, std::move(keys)});
}

const Screen& RecordingDevice::shown() const {
  // Static, so that the reference returned stays valid after the call. One into frames_ holds only
  // until the next present, which may move the screens.
  static const Screen blank;
  return frames_.empty() ? blank : frames_.back();
}

std::vector<HeldScreen> RecordingDevice::held() const {
  std::vector<HeldScreen> held;
  for (const DeviceCall& call : calls_)
    if (call.kind == DeviceCall::Kind::pause || call.kind == DeviceCall::Kind::key_wait)
      held.push_back({call.kind, call.frame < 0 ? Screen() : frames_[static_cast<std::size_t>(call.frame)]});
  return held;
}

std::vector<Screen> RecordingDevice::held_at(DeviceCall::Kind kind) const {
  std::vector<Screen> screens;
  // held() returns fresh copies that last for the loop, so moving screens out leaves frames_
  // untouched.
  for (HeldScreen& h : held())
    if (h.hold == kind) screens.push_back(std::move(h.screen));
  return screens;
}

std::vector<std::chrono::nanoseconds> RecordingDevice::pauses() const {
  std::vector<std::chrono::nanoseconds> lengths;
  for (const DeviceCall& call : calls_)
    if (call.kind == DeviceCall::Kind::pause) lengths.push_back(call.requested);
  return lengths;
}

int RecordingDevice::count(DeviceCall::Kind kind) const {
  const auto is_kind = [kind](const DeviceCall& call) { return call.kind == kind; };
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), is_kind));
}

}  // namespace zepmorl::harness
