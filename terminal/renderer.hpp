#pragma once
// Turns the screen model into the bytes an ANSI/xterm terminal needs to show
// it, in the colour form the terminal understands, sending only what changed
// since the last frame. Pure: it only builds bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "console/screen.hpp"
#include "terminal/colors.hpp"

namespace zepmorl {

struct TerminalSize {
  int rows = Screen::rows;
  int columns = Screen::columns;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// A glyph the terminal is sent as a space, so that only its background shows.
bool is_blank_glyph(std::uint8_t glyph);
// What a cell's glyph costs on the terminal: a space, or its UTF-8 bytes.
std::size_t glyph_bytes(std::uint8_t glyph);

class Renderer {
 public:
  explicit Renderer(TerminalKind kind = {});

  // Appends to out what turns the last frame into this one. The screen stands
  // at the top left; of a smaller terminal only what fits is drawn.
  void render(const Screen& screen, TerminalSize size, std::string& out);
  // The next render paints the whole terminal again, the rest of a larger one
  // cleared to black: at start, after a resize, after a resume, and after the
  // screen says its display was written over.
  void invalidate() { valid_ = false; }
  // Appends what takes the cursor, with the colours reset, to the start of
  // the line below the last one with text, scrolling when that is the bottom
  // one, so that whatever writes next starts on a line of its own: nothing
  // when the cursor stands there already.
  void fresh_line(std::string& out) const;

 private:
  // A colour as the terminal is told it: RGB, a palette index or a PC colour number.
  using Ink = std::uint32_t;
  // An ink as the cells hold it: a slot in the renderer's table of the inks in
  // use, each ink in one slot only, so that equal ids are equal inks.
  using InkId = std::uint8_t;
  static constexpr std::size_t ink_slots = 128;
  // A cell as it looks: a blank keeps only its background and blink, so that
  // changes nobody can see cost nothing. No defaults: a frame's cells are all
  // written before they are read, and the display's before it is first drawn.
  // Three bytes with no padding, compared as bytes: an id fits in seven bits.
  struct Shown {
    std::uint8_t glyph;
    InkId fg : 7;
    bool blink : 1;
    InkId bg;
  };
  static_assert(sizeof(Shown) == 3 && ink_slots <= 128);
  using Cells = std::array<Shown, Screen::rows * Screen::columns>;
  // The terminal's SGR state; empty where it is not known.
  struct Pen {
    std::optional<InkId> fg, bg;
    std::optional<bool> blink, bold;
  };
  // What the terminal shows and where its cursor stands (0: not known).
  struct Display {
    Cells cells{};
    Pen pen;
    int row = 0, column = 0;
  };
  class Painter;

  Ink ink(Rgb color, bool background) const;
  // Looks the sixteen colours up again when the palette changed since the last frame.
  void take_palette(const Screen& screen);
  InkId intern(Ink value);
  // Frees the slots of inks that neither the display nor the pen holds.
  void collect_inks();

  TerminalKind kind_;
  Display display_;
  std::array<Ink, ink_slots> inks_{};
  std::array<bool, ink_slots> ink_used_{};
  std::size_t inks_free_ = ink_slots;
  std::array<Rgb, 16> palette_{};
  bool palette_known_ = false;
  std::array<Ink, 16> fg_inks_{}, bg_inks_{};
  std::array<InkId, 16> fg_ids_{}, bg_ids_{};
  InkId black_ = 0;
  // The ink of a cell that no drawing put there, and of every blank's foreground.
  static constexpr InkId unknown = 0;
  bool cursor_visible_ = false;
  TerminalSize size_{};
  unsigned long written_over_ = 0;  // the screen's count, as last seen
  bool valid_ = false;
};

}  // namespace zepmorl
