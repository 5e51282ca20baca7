#pragma once
// What the show asks of every terminal it plays on, the program's own or a
// visitor's over the network: the modes it takes and gives back, the smallest
// window it is drawn in, and how often a changing window is repainted.

#include <chrono>
#include <string>
#include <string_view>

#include "terminal/colors.hpp"
#include "terminal/renderer.hpp"

namespace zepmorl {

inline constexpr TerminalSize min_terminal_size{24, 80};

// A storm of window changes costs one repaint an interval, the last size's.
inline constexpr std::chrono::milliseconds repaint_interval{50};

struct TerminalModes {
  std::string_view enter;  // sent before the first frame
  std::string_view leave;  // sent after the last, on a fresh line
};

// Cursor hidden, no autowrap, bracketed paste (so that a pasted Ctrl+Z is told
// from a typed one); none of them where the terminal knows only ANSI.SYS's sequences.
TerminalModes terminal_modes(const TerminalKind& kind);

// A window of unknown size (0) is taken as the show's own.
bool too_small(TerminalSize size);

// Why the show does not play in a window of this size, the program's name
// first, broken into lines that fit its width, each ended by newline.
std::string too_small_message(TerminalSize size, std::string_view program, std::string_view newline);

}  // namespace zepmorl
