/*
 * Keeps a grid of cells and a cursor that may stand in column 81, a wrap not yet taken. Text goes
 * through write_text to put, which stamps the pen's colours on each cell; line_end moves down or,
 * from row 24 on, scrolls rows 1 to 24 and leaves row 25 alone. The counters changes_ and scrolls_
 * let callers compare two moments.
 */
#include "console/screen.hpp"

#include <algorithm>
#include <cassert>

namespace zepmorl {

Screen::Screen() { set_mode(0); }

void Screen::set_mode(int mode) {
  ++changes_;
  assert(mode == 0 || mode == 9);
  mode_ = mode;
  palette_ = standard_colors;
  pen_ = Cell{0x20, static_cast<std::uint8_t>(mode == 0 ? 7 : 15), 0, false};
  // Needs the new pen_, whose colours blank() copies.
  cells_.fill(blank());
  cursor_ = {};
}

void Screen::set_colors(int fg, std::optional<int> bg) {
  if (mode_ == 0) {
    pen_.fg = static_cast<std::uint8_t>(fg & 15);
    // Foreground 20 is colour 4, blinking.
    pen_.blink = fg >= 16;
    if (bg) pen_.bg = static_cast<std::uint8_t>(*bg & 7);
  } else {
    pen_.fg = static_cast<std::uint8_t>(fg & 15);
    // Changes palette entry 0 itself, so cells already written get the new background too.
    if (bg) palette_[0] = ega_color(*bg & 63);
  }
}

void Screen::move_cursor(int row, int column) {
  ++changes_;
  assert(row >= 1 && row <= rows && column >= 1 && column <= columns);
  cursor_ = {row, column};
}

void Screen::move_past_row_end(int row) {
  ++changes_;
  assert(row >= 1 && row <= rows);
  cursor_ = {row, columns + 1};
}

void Screen::write_text(std::string_view text) {
  // At column 75 six characters fit; a seventh sends the whole text to the next row. From column 1
  // a long text wraps in put instead.
  const auto room = static_cast<std::size_t>(columns + 1 - cursor_.column);
  if (cursor_.column != 1 && text.size() > room) line_end();
  for (char ch : text) put(static_cast<std::uint8_t>(ch));
}

void Screen::write_line(std::string_view text) {
  write_text(text);
  line_end();
}

void Screen::put(std::uint8_t glyph) {
  ++changes_;
  // After column 80 the cursor stands in a phantom column 81: the row is full
  // but the line end is owed to the next character, not taken yet.
  if (cursor_.column > columns) line_end();
  Cell cell = pen_;
  cell.glyph = glyph;
  cells_[index(cursor_.row, cursor_.column)] = cell;
  ++cursor_.column;
}

void Screen::line_end() {
  ++changes_;
  cursor_.column = 1;
  if (cursor_.row >= text_view_rows) {
    scroll_up();
    cursor_.row = text_view_rows;
  } else {
    ++cursor_.row;
  }
}

void Screen::clear_screen() {
  ++changes_;
  cells_.fill(blank());
  cursor_ = {};
}

Cell Screen::blank() const {
  Cell cell = pen_;
  cell.glyph = 0x20;
  cell.blink = false;
  return cell;
}

void Screen::scroll_up() {
  ++changes_;
  const auto row_start = [this](int row) { return cells_.begin() + index(row, 1); };
  std::copy(row_start(2), row_start(text_view_rows + 1), row_start(1));
  std::fill(row_start(text_view_rows), row_start(text_view_rows + 1), blank());
  ++scrolls_;
}

std::string Screen::row_text(int row) const {
  std::string text;
  for (int column = 1; column <= columns; ++column) text += static_cast<char>(at(row, column).glyph);
  return text;
}

}  // namespace zepmorl
