#pragma once
// The console's screen as cells: 80 x 25 code page 437 characters with their
// colours, the screen mode, the palette, the current colours and the cursor.
// Pure: no I/O. Every console operation changes this model; devices only show it.

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zepmorl {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// As the PC kept it: a character and an attribute byte, so that a screen is
// the PC's own 4000 bytes and a crowd of visitors' screens costs little.
struct Cell {
  std::uint8_t glyph = 0x20;     // code page 437
  std::uint8_t fg : 4 = 7;       // palette index 0-15
  std::uint8_t bg : 3 = 0;       // palette index 0-7; always 0 in graphics mode
  std::uint8_t blink : 1 = 0;
  friend bool operator==(const Cell&, const Cell&) = default;
};
static_assert(sizeof(Cell) == 2);

struct Position {
  int row = 1;     // 1-25
  int column = 1;  // 1-80, or 81 while a wrap is pending
  friend bool operator==(const Position&, const Position&) = default;
};

// The sixteen PC text colours, as a CGA/EGA monitor shows them.
inline constexpr std::array<Rgb, 16> standard_colors = {{
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
}};

// An EGA colour value: six bits, secondary (0x55) and primary (0xAA) red, green, blue.
constexpr Rgb ega_color(int value) {
  auto level = [value](int primary_bit, int secondary_bit) {
    return static_cast<std::uint8_t>(((value >> primary_bit) & 1) * 0xAA + ((value >> secondary_bit) & 1) * 0x55);
  };
  return {level(2, 5), level(1, 4), level(0, 3)};
}

// One bit a cell: those that may look different from a reference screen.
class CellMarks {
 public:
  static constexpr int rows = 25, columns = 80;
  bool test(int row, int column) const {
    const auto r = static_cast<std::size_t>(row - 1);
    return column <= 64 ? (low_[r] >> (column - 1) & 1) != 0 : (high_[r] >> (column - 65) & 1) != 0;
  }
  void set(int row, int column) {
    const auto r = static_cast<std::size_t>(row - 1);
    if (column <= 64) low_[r] |= std::uint64_t{1} << (column - 1);
    else high_[r] = static_cast<std::uint16_t>(high_[r] | 1u << (column - 65));
  }
  void set_row(int row) {
    low_[static_cast<std::size_t>(row - 1)] = ~std::uint64_t{0};
    high_[static_cast<std::size_t>(row - 1)] = 0xFFFF;
  }
  void set_all() {
    low_.fill(~std::uint64_t{0});
    high_.fill(0xFFFF);
  }
  void clear() {
    low_.fill(0);
    high_.fill(0);
  }
  // The first marked column of the row from `column` on, up to `last`; 0 if none.
  int next(int row, int column, int last) const {
    const auto r = static_cast<std::size_t>(row - 1);
    if (column <= 64) {
      const std::uint64_t low = low_[r] >> (column - 1);
      if (low != 0) {
        const int found = column + std::countr_zero(low);
        return found <= last ? found : 0;
      }
      column = 65;
    }
    if (column > last) return 0;
    const unsigned high = static_cast<unsigned>(high_[r]) >> (column - 65);
    if (high == 0) return 0;
    const int found = column + std::countr_zero(high);
    return found <= last ? found : 0;
  }
  // How many of the row's first `columns` cells are marked.
  int count(int row, int columns) const {
    const auto r = static_cast<std::size_t>(row - 1);
    if (low_[r] == 0 && high_[r] == 0) return 0;  // most rows, most frames: no bit count
    const std::uint64_t low = columns >= 64 ? low_[r] : low_[r] & ((std::uint64_t{1} << columns) - 1);
    const unsigned high = columns <= 64 ? 0u : static_cast<unsigned>(high_[r]) & ((1u << (columns - 64)) - 1);
    return std::popcount(low) + std::popcount(high);
  }
  friend bool operator==(const CellMarks&, const CellMarks&) = default;

 private:
  std::array<std::uint64_t, rows> low_{};   // columns 1-64
  std::array<std::uint16_t, rows> high_{};  // columns 65-80
};

class Screen {
 public:
  static constexpr int rows = 25;
  static constexpr int columns = 80;
  static constexpr int text_view_rows = 24;  // the rows a line end scrolls

  Screen();

  void set_mode(int mode);  // 0 colour text, 9 sixteen-colour graphics
  void set_colors(int fg, std::optional<int> bg = std::nullopt);
  void move_cursor(int row, int column);
  void write_text(std::string_view text);
  void write_line(std::string_view text);
  void line_end();
  void clear_screen();
  // One character at the cursor, without the whole-text rule of write_text.
  void put(std::uint8_t glyph);
  // The cursor as a write that filled this row leaves it.
  void move_past_row_end(int row);
  void set_cursor_visible(bool visible) {
    ++changes_;
    cursor_visible_ = visible;
  }
  // Something else wrote over what the device shows (a visitor's own terminal,
  // where they typed): the next present paints the whole screen again.
  void mark_written_over() {
    ++changes_;
    ++written_over_;
  }

  int mode() const { return mode_; }
  Position cursor() const { return cursor_; }
  bool cursor_visible() const { return cursor_visible_; }
  const Cell& at(int row, int column) const { return cells_[index(row, column)]; }
  Rgb color(std::uint8_t palette_index) const { return palette_[palette_index & 15]; }
  // The attribute that a character written now gets.
  Cell pen() const { return pen_; }
  // How many times the text view has scrolled since construction.
  unsigned long scrolls() const { return scrolls_; }
  // Grows with every change to what the screen shows (and some that change
  // nothing): equal counts of one screen mean it looks the same.
  unsigned long changes() const { return changes_; }
  // How many times the device's display was written over; a device that sees
  // it grow paints everything again.
  unsigned long written_over() const { return written_over_; }

  // What may look different since the screen was last shown (mark_shown), so
  // that a device keeps no copy of what it shows: cells marked in place, and
  // marked as a terminal holds them once it has moved the text view's rows up
  // itself by scrolled_since_shown() lines (the rows that came in marked whole;
  // this reading marks a row whole where any of its cells changed). A palette
  // change marks every cell. Marks are conservative: a marked cell
  // may look as it did.
  const CellMarks& changed_in_place() const { return in_place_; }
  CellMarks changed_after_scroll() const;
  int scrolled_since_shown() const { return scrolled_since_shown_; }
  // The screen as it looked when last shown, as content_hash() then gave it:
  // a device that showed that screen may trust the marks.
  std::uint64_t shown_hash() const { return shown_hash_; }
  std::uint64_t content_hash() const;
  // A device has shown the screen as it stands now.
  void mark_shown();
  // Whether a device in one state draws the two alike: the same cells,
  // colours, cursor and marks, the same screen shown before them.
  bool draws_as(const Screen& other) const;

  // The code page 437 characters of one row, for tests and tools.
  std::string row_text(int row) const;

 private:
  static int index(int row, int column) { return (row - 1) * columns + (column - 1); }
  Cell blank() const;
  void scroll_up();
  // Stores a cell, marking it where it looks different.
  void store(int row, int column, Cell cell);
  void mark_all();

  std::array<Cell, rows * columns> cells_{};
  std::array<Rgb, 16> palette_ = standard_colors;
  Cell pen_{};
  Position cursor_{};
  int mode_ = 0;
  bool cursor_visible_ = false;
  unsigned long scrolls_ = 0;
  unsigned long changes_ = 0;
  unsigned long written_over_ = 0;
  static constexpr std::uint32_t row_bit(int row) { return std::uint32_t{1} << (row - 1); }
  static constexpr std::uint32_t all_rows = (std::uint32_t{1} << rows) - 1;
  CellMarks in_place_;
  // After a scroll, by rows: a visitor's screen is small, and the rows a
  // terminal scrolled in are marked whole all the same.
  std::uint32_t after_scroll_rows_ = 0;
  int scrolled_since_shown_ = 0;
  unsigned long changes_when_shown_ = 0;
  std::uint64_t shown_hash_ = 0;
  mutable std::uint64_t hashed_ = 0;
  mutable unsigned long hashed_at_ = ~0UL;  // the count of changes content_hash() was last worked out at
};

// Whether two cells look the same: a blank shows only its background and blink.
inline bool looks_same(Cell a, Cell b) {
  const auto blank = [](std::uint8_t glyph) { return glyph == 0x00 || glyph == 0x20 || glyph == 0xFF; };
  if (blank(a.glyph) && blank(b.glyph)) return a.bg == b.bg && a.blink == b.blink;
  return a == b;
}

}  // namespace zepmorl
