#pragma once
// The reference: the same frames drawn with ncurses on a pseudo-terminal,
// counting what ncurses sends for each.

#include <cstddef>
#include <string>
#include <vector>

#include "console/screen.hpp"
#include "terminal/colors.hpp"

namespace zepmorl::bench {

struct NcursesBytes {
  std::string version;
  std::string term;       // the terminal type ncurses drew for
  std::string colors;     // how the colours reached the terminal
  std::string setup;  // from newterm until the first frame
  std::vector<std::string> frames;
  std::string teardown;  // endwin
  std::string error;         // why there are no figures, if there are none
};

// Tries the terminal types in order; the first that ncurses knows is used.
// The colours are those the given form draws: exact, the nearest of xterm's
// 256, or the PC's sixteen as ANSI colours with bold for the bright ones.
NcursesBytes draw_with_ncurses(const std::vector<Screen>& frames, const std::vector<std::string>& terms,
                               ColorForm form = ColorForm::rgb);

// One table: the whole show's frames in each colour form, ours and ncurses'
// for the same terminal type.
void print_color_forms(const std::vector<Screen>& frames);

}  // namespace zepmorl::bench
