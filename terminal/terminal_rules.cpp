/*
 * Picks the sequences that set up and restore a terminal, and judges and explains a window's size
 * from the same min_terminal_size, so the test and its message agree.
 */
#include "terminal/terminal_rules.hpp"

namespace zepmorl {

TerminalModes terminal_modes(const TerminalKind& kind) {
  if (kind.ansi_sys_only) return {"", "\x1b[0m"};
  // Leaving resets the colours first, then undoes the modes in the reverse of the order they were
  // set.
  return {"\x1b[?25l\x1b[?7l\x1b[?2004h", "\x1b[0m\x1b[?2004l\x1b[?7h\x1b[?25h"};
}

bool too_small(TerminalSize size) {
  if (size.rows <= 0 || size.columns <= 0) return false;
  // One short side is enough: 24 rows by 79 columns is too small, 24 by 80 is not.
  return size.rows < min_terminal_size.rows || size.columns < min_terminal_size.columns;
}

std::string too_small_message(TerminalSize size, std::string_view program, std::string_view newline) {
  const std::string text = std::string(program) + ": the terminal has " + std::to_string(size.columns) +
                           " columns and " + std::to_string(size.rows) + " rows; the show needs at least " +
                           std::to_string(min_terminal_size.columns) + " columns and " +
                           std::to_string(min_terminal_size.rows) + " rows";
  // A line as wide as the window would wrap, or leave the cursor past its edge.
  const std::size_t width = size.columns > 1 ? static_cast<std::size_t>(size.columns - 1) : text.size();
  std::string out, line;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t space = text.find(' ', at);
    const std::size_t end = space == std::string::npos ? text.size() : space;
    const std::string_view word(text.data() + at, end - at);
    // The 1 is the joining space. At 20 columns width is 19, so "terminal" after 12 characters (12
    // + 1 + 8 = 21) starts a new line. A word wider than the window stays whole on its own line.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line;
      out += newline;
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    // After the last word this passes text.size(), which ends the loop.
    at = end + 1;
  }
  out += line;
  out += newline;
  return out;
}

}  // namespace zepmorl
