#pragma once
// The colour forms a terminal may understand, and how the PC's colours map
// into each. Pure: the terminal device chooses the form, the renderer uses it.

#include <cstdint>

#include "console/screen.hpp"

namespace zepmorl {

enum class ColorForm : std::uint8_t {
  rgb,       // SGR 38;2 and 48;2: every colour exact
  xterm256,  // SGR 38;5 and 48;5: the nearest of the 240 fixed entries of xterm's palette
  ansi16,    // SGR 30-37 and 40-47, the bright colours as 90-97 and 100-107
  ansi8,     // SGR 30-37 and 40-47, a bright foreground as bold, a bright background as its dark form
};

// How a glyph goes to the terminal.
enum class GlyphForm : std::uint8_t {
  utf8,   // its Unicode character
  cp437,  // the PC's own byte, a control byte as the nearest safe glyph
  ascii,  // the nearest ASCII look-alike: what shows whatever the terminal's character set
};

// What the renderer may assume of the terminal it draws for.
struct TerminalKind {
  ColorForm colors = ColorForm::rgb;
  // Erasing fills with the current background (terminfo's bce); without it an
  // erased cell takes the terminal's own default background.
  bool erase_keeps_background = true;
  GlyphForm glyphs = GlyphForm::utf8;
  // Only the sequences of the PC's ANSI.SYS: cursor position and moves, erase
  // of the screen and to the line's end, SGR 0, 1, 5, 7, 30-37 and 40-47. No
  // private modes, so the cursor cannot be hidden and autowrap stays on: the
  // last cell of the terminal's last row is never written, as that scrolls.
  bool ansi_sys_only = false;
  friend bool operator==(const TerminalKind&, const TerminalKind&) = default;
};

// The nearest of xterm's palette entries 16-255, whose colours are fixed
// (0-15 follow the terminal's theme).
int nearest_xterm256(Rgb color);
// The nearest of the sixteen PC text colours, 0-15 in the PC's order.
int nearest_standard_color(Rgb color);
// The ANSI number (0-7: black, red, green, yellow, blue, magenta, cyan, white)
// of a PC colour 0-7 (black, blue, green, cyan, red, magenta, brown, grey).
constexpr int ansi_number(int pc_color) { return ((pc_color & 1) << 2) | (pc_color & 2) | ((pc_color & 4) >> 2); }

}  // namespace zepmorl
