#pragma once
// The PC's screen as pixels: the cell model drawn with the ROM fonts at the
// native size of its mode. Pure: no I/O.

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "console/screen.hpp"
#include "pixels/image.hpp"

namespace zepmorl {

struct ModeGeometry {
  int width, height;             // pixels
  int cell_width, cell_height;   // pixels of one character cell
};

// Mode 9: EGA graphics, 640 x 350 in 8 x 14 cells. Mode 0: VGA colour text, 720 x 400 in 9 x 16 cells.
ModeGeometry geometry_of(int mode);

// Where the card's two blink cycles stand at one moment.
struct Phases {
  bool blink_on = true;    // blinking cells show their glyph
  bool cursor_on = false;  // the cursor underline is drawn, where the screen shows a cursor
  friend bool operator==(const Phases&, const Phases&) = default;
};

// The card's cycles, counted from the device's start: text blink toggles every
// 16 frames of 70 Hz, the cursor every 8.
Phases phases_at(std::chrono::nanoseconds since_start);
// The first moment after since_start at which either phase changes.
std::chrono::nanoseconds next_phase_change(std::chrono::nanoseconds since_start);
// The first moment after since_start at which a phase changes what this screen
// looks like; none when nothing on it blinks and no cursor shows. A device
// sleeps to it and wakes for nothing else.
std::optional<std::chrono::nanoseconds> next_visible_change(const Screen& screen, std::chrono::nanoseconds since_start);

class Raster {
 public:
  // Brings the image up to this screen at these phases, redrawing only the
  // cells whose look changed since the last draw (all of them after a mode or
  // palette change). Gives the rectangles of pixels that changed, at most one
  // per cell row; empty when nothing changed.
  const std::vector<PixelRect>& draw(const Screen& screen, Phases phases);
  const Image& image() const { return image_; }

 private:
  static constexpr int cell_count = Screen::rows * Screen::columns;

  // Everything that decides a cell's pixels.
  struct CellLook {
    Pixel fg = 0, bg = 0;
    std::uint8_t glyph = 0;  // a blank one in the off half of a blinking cell
    bool cursor = false;
    friend bool operator==(const CellLook&, const CellLook&) = default;
  };

  static CellLook look_of(const Cell& cell, const std::array<Pixel, 16>& palette, bool blink_on, bool cursor);
  void paint(int row, int column, const CellLook& look);

  Image image_;
  int mode_ = -1;
  std::vector<PixelRect> changed_;
  std::array<CellLook, cell_count> drawn_{};
  // What the looks were made from, so that an unchanged cell costs one comparison.
  std::array<Cell, cell_count> last_cells_{};
  std::array<Rgb, 16> last_palette_{};
  bool last_blink_on_ = true;
  int last_cursor_cell_ = -1;
};

}  // namespace zepmorl
