#include "bench/model.hpp"

#include <ctime>
#include <deque>

#include "os/local_time.hpp"
#include "console/console.hpp"
#include "console/cp437.hpp"
#include "console/device.hpp"
#include "show/show.hpp"

namespace zepmorl::bench {
namespace {

class RecordingDevice : public Device {
 public:
  RecordingDevice(std::string_view keys, ShowRecord& record) : record_(record) {
    for (char ch : keys) script_.push_back(Key::character(static_cast<std::uint8_t>(ch)));
  }

  void present(const Screen& screen) override {
    record_.frames.push_back(screen);
    record_.calls.push_back({DeviceCall::Kind::present, static_cast<int>(record_.frames.size()) - 1, {}, {}});
  }
  void beep() override { record_.calls.push_back({DeviceCall::Kind::beep, -1, {}, {}}); }
  SteadyTime now() override { return now_; }
  // The real clock's time of day, so that the time on screen has the width it has in a real run.
  std::chrono::nanoseconds time_of_day() override {
    return local_time_of_day();
  }
  void sleep_until(SteadyTime deadline, KeyQueue&) override {
    record_.calls.push_back({DeviceCall::Kind::pause, -1, deadline - now_, {}});
    if (deadline > now_) now_ = deadline;
  }
  void wait_for_key(KeyQueue& keys) override {
    if (script_.empty()) throw InputEnded("the benchmark's key script ran out");
    keys.push_back(script_.front());
    record_.calls.push_back({DeviceCall::Kind::key_wait, -1, {}, script_.front()});
    script_.pop_front();
  }

 private:
  ShowRecord& record_;
  std::deque<Key> script_;
  SteadyTime now_{};
};

}  // namespace

ShowRecord record_show(std::string_view keys) {
  ShowRecord record;
  RecordingDevice device(keys, record);
  Console console(device);
  try {
    run_show(console);
  } catch (const ProgramEnd& end) {
    record.exit_status = end.status;
  }
  return record;
}

bool is_blank_glyph(std::uint8_t glyph) { return glyph == 0x00 || glyph == 0x20 || glyph == 0xFF; }

Look look_at(const Screen& screen, int row, int column) {
  const Cell& cell = screen.at(row, column);
  if (is_blank_glyph(cell.glyph)) return {U' ', {}, screen.color(cell.bg), false};
  return {cp437::to_unicode(cell.glyph), screen.color(cell.fg), screen.color(cell.bg), cell.blink};
}

std::size_t utf8_size(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

Change change_between(const Screen* before, const Screen& after) {
  Change change;
  for (int row = 1; row <= Screen::rows; ++row)
    for (int column = 1; column <= Screen::columns; ++column) {
      const Look now = look_at(after, row, column);
      if (before && look_at(*before, row, column) == now) continue;
      ++change.cells;
      change.glyph_bytes += utf8_size(now.ch);
    }
  return change;
}

}  // namespace zepmorl::bench
