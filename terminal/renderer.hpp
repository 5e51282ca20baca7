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
  // when the cursor stands there already. The screen is the one last rendered.
  void fresh_line(const Screen& screen, std::string& out) const;
  // Renderers in the same state draw a screen alike.
  friend bool operator==(const Renderer&, const Renderer&) = default;

 private:
  // A colour as the terminal is told it: RGB, a palette index or a PC colour number.
  using Ink = std::uint32_t;
  // An ink as a cell's look holds it: a slot in the renderer's table, the
  // palette's foreground inks, then its background inks, black and the
  // unknown ink; of equal inks the first slot stands for all, so that equal
  // ids are equal inks.
  using InkId = std::uint8_t;
  static constexpr std::size_t ink_slots = 34;
  static constexpr InkId black_slot = 32;
  // The ink of a cell that no drawing put there, and of every blank's foreground.
  static constexpr InkId unknown = 33;
  // A cell as it looks: a blank keeps only its background and blink, so that
  // changes nobody can see cost nothing.
  struct Shown {
    std::uint8_t glyph;
    InkId fg : 7;
    bool blink : 1;
    InkId bg;
  };
  static_assert(sizeof(Shown) == 3 && ink_slots <= 128);
  // The terminal's SGR state; empty where it is not known.
  struct Pen {
    std::optional<InkId> fg, bg;
    std::optional<bool> blink, bold;
    friend bool operator==(const Pen&, const Pen&) = default;
  };
  // Where the terminal's pen and cursor stand (0: not known). What its cells
  // show is the screen as last rendered: the screen's own marks say what
  // changed since, so no copy of it is kept.
  struct Display {
    Pen pen;
    int row = 0, column = 0;
    friend bool operator==(const Display&, const Display&) = default;
  };
  class Painter;
  class Look;
  struct Before;

  Ink ink(Rgb color, bool background) const;
  // Looks the sixteen colours up again when the palette changed since the last frame.
  void take_palette(const Screen& screen);

  TerminalKind kind_;
  Display display_;
  std::array<Ink, ink_slots> inks_{};
  std::array<Rgb, 16> palette_{};
  bool palette_known_ = false;
  std::array<InkId, 16> fg_ids_{}, bg_ids_{};
  InkId black_ = black_slot;
  bool cursor_visible_ = false;
  TerminalSize size_{};
  unsigned long written_over_ = 0;  // the screen's count, as last seen
  // The screen as last rendered: its marks are trusted only when it was shown so.
  std::uint64_t drawn_hash_ = 0;
  bool valid_ = false;
};

}  // namespace zepmorl
