/*
 * Plays the show on a recording device to collect its frames, calls and exit status, and counts
 * the cells that look different between two frames, so that a change nobody could see adds
 * nothing.
 */
#include "bench/model.hpp"

#include "console/console.hpp"
#include "console/cp437.hpp"
#include "os/local_time.hpp"
#include "show/show.hpp"
#include "terminal/renderer.hpp"

namespace zepmorl::bench {

ShowRecord record_show(std::string_view keys) {
  // The real clock's time of day, so that the time on screen has the width it has in a real run.
  harness::RecordingDevice device(harness::RecordingDevice::key_by_key(keys), local_time_of_day());
  Console console(device);
  ShowRecord record;
  record.exit_status = play_show(console);
  record.frames = device.frames();
  record.calls = device.calls();
  return record;
}

Look look_at(const Screen& screen, int row, int column) {
  const Cell& cell = screen.at(row, column);
  // Foreground and blink are dropped, so two blanks on the same background compare equal whatever
  // foreground each one holds.
  if (is_blank_glyph(cell.glyph)) return {U' ', {}, screen.color(cell.bg), false};
  return {cp437::to_unicode(cell.glyph), screen.color(cell.fg), screen.color(cell.bg), cell.blink != 0};
}

Change change_between(const Screen* before, const Screen& after) {
  Change change;
  for (int row = 1; row <= Screen::rows; ++row)
    for (int column = 1; column <= Screen::columns; ++column) {
      if (before && look_at(*before, row, column) == look_at(after, row, column)) continue;
      ++change.cells;
      // The bytes are those of the new glyph; what stood in the cell before adds nothing.
      change.glyph_bytes += glyph_bytes(after.at(row, column).glyph);
    }
  return change;
}

}  // namespace zepmorl::bench
