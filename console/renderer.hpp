#pragma once
// Turns the screen model into the bytes an ANSI/xterm terminal needs to show
// it, sending only what changed since the last frame. Pure: it only builds bytes.

#include <array>
#include <cstdint>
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
  struct Shown {
    std::uint8_t glyph = 0;
    Rgb fg, bg;
    bool blink = false;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  std::array<Shown, Screen::rows * Screen::columns> shown_{};
  Position cursor_{};
  bool cursor_visible_ = false;
  TerminalSize size_{};
  bool valid_ = false;
};

}  // namespace zepmorl
