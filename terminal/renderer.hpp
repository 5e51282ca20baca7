#pragma once
// Turns the screen model into the bytes an ANSI/xterm terminal needs to show
// it, sending only what changed since the last frame. Pure: it only builds bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "console/screen.hpp"

namespace zepmorl {

struct TerminalSize {
  int rows = Screen::rows;
  int columns = Screen::columns;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

class Renderer {
 public:
  // Appends to out what turns the last frame into this one. The screen stands
  // at the top left; of a smaller terminal only what fits is drawn.
  void render(const Screen& screen, TerminalSize size, std::string& out);
  // The next render paints the whole terminal again, the rest of a larger one
  // cleared to black: at start, after a resize, after a resume.
  void invalidate() { valid_ = false; }

 private:
  // A cell as it looks: a blank keeps only its background, so that changes
  // nobody can see cost nothing.
  struct Shown {
    std::uint8_t glyph = 0x20;
    Rgb fg, bg;
    bool blink = false;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  using Cells = std::array<Shown, Screen::rows * Screen::columns>;
  // The terminal's SGR state; empty where it is not known.
  struct Pen {
    std::optional<Rgb> fg, bg;
    std::optional<bool> blink;
  };
  // What the terminal shows and where its cursor stands (0: not known).
  struct Display {
    Cells cells{};
    Pen pen;
    int row = 0, column = 0;
  };
  class Painter;

  Display display_;
  bool cursor_visible_ = false;
  TerminalSize size_{};
  bool valid_ = false;
};

}  // namespace zepmorl
