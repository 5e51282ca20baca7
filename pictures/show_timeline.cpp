/*
 * Turns one run of the show into a list of timed screens. The typed answers go to a recording
 * device as single keys with their delays, the show runs against that device, and the device's log
 * of calls is then reduced to its presents.
 */
#include "pictures/show_timeline.hpp"

#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "console/console.hpp"
#include "harness/recording_device.hpp"
#include "pictures/show_pictures.hpp"
#include "show/show.hpp"

namespace zepmorl::pictures {

using namespace std::chrono;

std::vector<Keystroke> typed_answers() {
  // A first look at each prompt, then the letters 150-340 ms apart and a little
  // longer before Enter; the closing's key after a while on the finished connection.
  static constexpr int gaps_ms[] = {180, 340, 230, 160, 190, 210, 150};
  const auto key = [](int ms, char ch) { return Keystroke{milliseconds(ms), Key::character(static_cast<std::uint8_t>(ch))}; };
  std::vector<Keystroke> keys;
  // Shared by both answers, so the second carries on in the table: "pa3xyz" uses the first five
  // gaps and "Jan" the last two, 210 and 150.
  std::size_t gap = 0;
  const auto answer = [&](std::string_view text, int first_look_ms) {
    for (std::size_t i = 0; i < text.size(); ++i)
      keys.push_back(key(i == 0 ? first_look_ms : gaps_ms[gap++ % std::size(gaps_ms)], text[i]));
    keys.push_back(key(450, '\r'));
  };
  answer(callsign_answer, 1400);
  answer(name_answer, 1100);
  keys.push_back(key(4000, ' '));
  return keys;
}

ShowTimeline play_timeline(const std::vector<Keystroke>& typing) {
  using harness::DeviceCall;
  std::vector<harness::Typing> one_key_each;
  // One key per entry, so that each keeps its own delay.
  for (const Keystroke& k : typing) one_key_each.push_back({k.after, KeyQueue{k.key}});
  harness::RecordingDevice device(std::move(one_key_each), shown_time_of_day);
  Console console(device);
  const int status = play_show(console);
  if (status != 0) throw std::runtime_error("the show ended with status " + std::to_string(status));

  ShowTimeline timeline;
  int bells = 0;
  for (const DeviceCall& call : device.calls()) {
    if (call.kind == DeviceCall::Kind::beep) ++bells;
    if (call.kind != DeviceCall::Kind::present) continue;
    // Subtracting the clock's zero point turns the call's time into a duration.
    timeline.shown.push_back({call.at - SteadyTime{}, device.frames().at(static_cast<std::size_t>(call.frame)), bells});
    // Bells count towards the next present; those after the last present are dropped.
    bells = 0;
  }
  return timeline;
}

}  // namespace zepmorl::pictures
