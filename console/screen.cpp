#include "console/screen.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace zepmorl {

Screen::Screen() {
  set_mode(0);
  mark_shown();
}

void Screen::set_mode(int mode) {
  ++changes_;
  assert(mode == 0 || mode == 9);
  mode_ = mode;
  if (palette_ != standard_colors) mark_all();
  palette_ = standard_colors;
  pen_ = Cell{0x20, static_cast<std::uint8_t>(mode == 0 ? 7 : 15), 0, false};
  const Cell empty = blank();
  for (int row = 1; row <= rows; ++row)
    for (int column = 1; column <= columns; ++column) store(row, column, empty);
  cursor_ = {};
}

void Screen::set_colors(int fg, std::optional<int> bg) {
  if (mode_ == 0) {
    pen_.fg = static_cast<std::uint8_t>(fg & 15);
    pen_.blink = fg >= 16;
    if (bg) pen_.bg = static_cast<std::uint8_t>(*bg & 7);
  } else {
    pen_.fg = static_cast<std::uint8_t>(fg & 15);
    if (bg && palette_[0] != ega_color(*bg & 63)) {
      // The whole screen's background changes with it.
      ++changes_;
      palette_[0] = ega_color(*bg & 63);
      mark_all();
    }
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
  store(cursor_.row, cursor_.column, cell);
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
  const Cell empty = blank();
  for (int row = 1; row <= rows; ++row)
    for (int column = 1; column <= columns; ++column) store(row, column, empty);
  cursor_ = {};
}

void Screen::store(int row, int column, Cell cell) {
  Cell& at = cells_[index(row, column)];
  if (!looks_same(at, cell)) {
    in_place_.set(row, column);
    after_scroll_rows_ |= row_bit(row);
  }
  at = cell;
}

CellMarks Screen::changed_after_scroll() const {
  CellMarks marks;
  for (int row = 1; row <= rows; ++row)
    if (after_scroll_rows_ & row_bit(row)) marks.set_row(row);
  return marks;
}

void Screen::mark_all() {
  in_place_.set_all();
  after_scroll_rows_ = all_rows;
}

std::uint64_t Screen::content_hash() const {
  // Asked for by the console, the renderer and the frames kept, once a frame
  // each: every change to the cells or the colours is counted.
  if (hashed_at_ == changes_) return hashed_;
  // Eight bytes at a time into four lanes, each mixed by a multiply and a
  // shift: cheap, and enough to tell one screen from another not made to collide.
  std::array<std::uint64_t, 4> lanes = {0x9E3779B97F4A7C15u, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u,
                                        0x85EBCA77C2B2AE63u};
  const auto mix = [](std::uint64_t& lane, std::uint64_t word) {
    lane = (lane ^ word) * 0xBF58476D1CE4E5B9u;
    lane ^= lane >> 31;
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(cells_.data());
  static_assert(sizeof cells_ % 32 == 0);
  for (std::size_t i = 0; i < sizeof cells_; i += 32)
    for (std::size_t lane = 0; lane < 4; ++lane) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i + 8 * lane, 8);
      mix(lanes[lane], word);
    }
  for (std::size_t i = 0; i < palette_.size(); ++i) {
    const Rgb c = palette_[i];
    mix(lanes[i % 4], std::uint64_t{c.r} << 16 | std::uint64_t{c.g} << 8 | c.b);
  }
  std::uint64_t hash = 0;
  for (const std::uint64_t lane : lanes) mix(hash, lane);
  hashed_ = hash;
  hashed_at_ = changes_;
  return hash;
}

bool Screen::draws_as(const Screen& other) const {
  return cells_ == other.cells_ && palette_ == other.palette_ && cursor_ == other.cursor_ &&
         cursor_visible_ == other.cursor_visible_ && written_over_ == other.written_over_ &&
         in_place_ == other.in_place_ && after_scroll_rows_ == other.after_scroll_rows_ &&
         scrolled_since_shown_ == other.scrolled_since_shown_ && shown_hash_ == other.shown_hash_;
}

void Screen::mark_shown() {
  if (changes_when_shown_ == changes_ && scrolled_since_shown_ == 0) return;
  changes_when_shown_ = changes_;
  in_place_.clear();
  after_scroll_rows_ = 0;
  scrolled_since_shown_ = 0;
  shown_hash_ = content_hash();
}

Cell Screen::blank() const {
  Cell cell = pen_;
  cell.glyph = 0x20;
  cell.blink = false;
  return cell;
}

void Screen::scroll_up() {
  ++changes_;
  // In place, each cell of the view is marked where the one below it looks different.
  for (int row = 1; row < text_view_rows; ++row)
    for (int column = 1; column <= columns; ++column)
      if (!looks_same(at(row, column), at(row + 1, column))) in_place_.set(row, column);
  const Cell empty = blank();
  for (int column = 1; column <= columns; ++column)
    if (!looks_same(at(text_view_rows, column), empty)) in_place_.set(text_view_rows, column);
  // Moved as the rows move; the row that comes in is the terminal's to blank.
  after_scroll_rows_ = (after_scroll_rows_ >> 1 & (row_bit(text_view_rows) - 1)) | row_bit(text_view_rows) |
                       (after_scroll_rows_ & row_bit(rows));
  scrolled_since_shown_ = std::min(scrolled_since_shown_ + 1, static_cast<int>(text_view_rows));
  const auto row_start = [this](int row) { return cells_.begin() + index(row, 1); };
  std::copy(row_start(2), row_start(text_view_rows + 1), row_start(1));
  std::fill(row_start(text_view_rows), row_start(text_view_rows + 1), empty);
  ++scrolls_;
}

std::string Screen::row_text(int row) const {
  std::string text;
  for (int column = 1; column <= columns; ++column) text += static_cast<char>(at(row, column).glyph);
  return text;
}

}  // namespace zepmorl
