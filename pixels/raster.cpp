/*
 * Turns a screen of character cells into pixels and keeps the image current from one draw to the
 * next. draw() compares the cells, palette, blink phase and cursor with what it saved last time,
 * reduces each cell that may differ to a look, and has paint() redraw it where that look is new.
 * The saved state must describe the image as it stands, so pixels and saved looks change together.
 * The rectangles it returns are overwritten by the next draw.
 */
#include "pixels/raster.hpp"

#include <cassert>
#include <cstring>
#include <type_traits>

#include "pixels/rom_font.hpp"

namespace zepmorl {

namespace {

// For each byte of a glyph row, eight all-ones-or-zero masks, leftmost pixel first,
// so a row is drawn as bg ^ ((fg ^ bg) & mask) without a branch.
using RowMasks = std::array<std::array<Pixel, 8>, 256>;
constexpr RowMasks make_row_masks() {
  RowMasks masks{};
  // Bits 0x41, for example, set the masks at x = 1 and x = 7.
  for (int bits = 0; bits < 256; ++bits)
    for (int x = 0; x < 8; ++x) masks[bits][x] = ((bits >> (7 - x)) & 1) ? 0xFFFFFFFFu : 0u;
  return masks;
}
constexpr RowMasks row_masks = make_row_masks();

Pixel pixel_of(Rgb c) { return (Pixel{c.r} << 16) | (Pixel{c.g} << 8) | Pixel{c.b}; }

// The VGA repeats the eighth column into the ninth for these, so box lines join.
bool is_line_graphic(std::uint8_t glyph) { return glyph >= 0xC0 && glyph <= 0xDF; }

}  // namespace

// Cells that show the same pixels get the same look, so that writing spaces in
// another colour, or a blinking glyph in the off half, redraws nothing.
Raster::CellLook Raster::look_of(const Cell& cell, const std::array<Pixel, 16>& palette, bool blink_on, bool cursor) {
  CellLook look{palette[cell.fg & 15], palette[cell.bg & 15], cell.glyph, cursor};
  if (cell.blink && !blink_on) look.glyph = 0x20;
  // Comes after the blink test so that a glyph just blanked also drops its foreground; under the
  // cursor the foreground stays, as the underline is drawn in it.
  if (look.glyph == 0x20 && !cursor) look.fg = look.bg;
  return look;
}

ModeGeometry geometry_of(int mode) {
  if (mode == 9) return {640, 350, 8, 14};
  assert(mode == 0);
  return {720, 400, 9, 16};
}

void Raster::paint(int row, int column, const CellLook& look) {
  const ModeGeometry g = geometry_of(mode_);
  // Glyph 0x41 starts at byte 65 * 16 = 1040 in mode 0 and at 65 * 14 = 910 in mode 9.
  const std::uint8_t* glyph_rows = (mode_ == 9 ? rom_font_8x14.data() : rom_font_8x16.data()) +
                                   static_cast<std::size_t>(look.glyph) * static_cast<std::size_t>(g.cell_height);
  const bool ninth_repeats = g.cell_width == 9 && is_line_graphic(look.glyph);
  const Pixel diff = look.fg ^ look.bg;
  Pixel* line = &image_.at(column * g.cell_width, row * g.cell_height);
  for (int y = 0; y < g.cell_height; ++y, line += image_.width) {
    // The cursor fills the bottom two scan lines: 14 and 15 in mode 0, 12 and 13 in mode 9.
    const bool underline = look.cursor && y >= g.cell_height - 2;
    const std::uint8_t bits = underline ? 0xFF : glyph_rows[y];
    const auto& masks = row_masks[bits];
    for (int x = 0; x < 8; ++x) line[x] = look.bg ^ (diff & masks[x]);
    if (g.cell_width == 9) line[8] = (underline || (ninth_repeats && (bits & 1))) ? look.fg : look.bg;
  }
}

const std::vector<PixelRect>& Raster::draw(const Screen& screen, Phases phases) {
  static_assert(sizeof(Cell) == 2 && std::has_unique_object_representations_v<Cell>,
                "rows of cells are compared as bytes");
  changed_.clear();
  const bool mode_changed = screen.mode() != mode_;
  if (mode_changed) {
    mode_ = screen.mode();
    const ModeGeometry g = geometry_of(mode_);
    image_ = Image(g.width, g.height);
  }
  std::array<Rgb, 16> palette;
  std::array<Pixel, 16> pixels;
  for (int i = 0; i < 16; ++i) {
    palette[i] = screen.color(static_cast<std::uint8_t>(i));
    pixels[i] = pixel_of(palette[i]);
  }
  // In the phantom column 81 the cursor belongs to no cell, and none shows it.
  const Position at = screen.cursor();
  // A zero-based cell index from the one-based position; -1 lies in no row, so it matches no cell.
  const int cursor_cell = screen.cursor_visible() && phases.cursor_on && at.column <= Screen::columns
                              ? (at.row - 1) * Screen::columns + (at.column - 1)
                              : -1;
  const bool check_every_cell = mode_changed || palette != last_palette_ || phases.blink_on != last_blink_on_;
  const ModeGeometry g = geometry_of(mode_);

  for (int row = 0; row < Screen::rows; ++row) {
    const int first = row * Screen::columns;
    const Cell* cells = &screen.at(row + 1, 1);
    const auto holds = [&](int cell) { return cell >= first && cell < first + Screen::columns; };
    // The cell the cursor left must be redrawn as well as the one it entered, though neither
    // cell's contents need have changed.
    const bool cursor_here = holds(cursor_cell) || holds(last_cursor_cell_);
    if (!check_every_cell && !cursor_here &&
        std::memcmp(cells, &last_cells_[first], sizeof(Cell) * Screen::columns) == 0)
      continue;
    int left = Screen::columns, right = -1;
    for (int column = 0; column < Screen::columns; ++column) {
      const int index = first + column;
      const Cell& cell = cells[column];
      if (!check_every_cell && cell == last_cells_[index] && index != cursor_cell && index != last_cursor_cell_)
        continue;
      const CellLook look = look_of(cell, pixels, phases.blink_on, index == cursor_cell);
      // After a mode change the image is new, so an equal saved look says nothing about its
      // pixels.
      if (!mode_changed && look == drawn_[index]) continue;
      paint(row, column, look);
      drawn_[index] = look;
      if (column < left) left = column;
      right = column;
    }
    std::memcpy(&last_cells_[first], cells, sizeof(Cell) * Screen::columns);
    // The rectangle runs from the first to the last painted cell, with any unpainted ones between:
    // columns 10 and 14 of row 2 in mode 0 give {90, 32, 45, 16}.
    if (right >= 0)
      changed_.push_back({left * g.cell_width, row * g.cell_height, (right - left + 1) * g.cell_width, g.cell_height});
  }
  // Saved only after the loop, which still needs the previous cursor cell for every row.
  last_palette_ = palette;
  last_blink_on_ = phases.blink_on;
  last_cursor_cell_ = cursor_cell;
  return changed_;
}

}  // namespace zepmorl
