#pragma once
// Which colour form and erase behaviour the terminal has, from its terminfo
// entry and COLORTERM. Used only to choose how to draw, never what.

#include "terminal/colors.hpp"

namespace zepmorl {

// term and colorterm as the environment gives them, null when unset. An
// unknown, missing or odd terminal type gets the form every colour terminal
// shows: eight colours, bold for the bright ones, no erase in colour.
TerminalKind terminal_kind(const char* term, const char* colorterm);

// The same, from this process's TERM and COLORTERM.
TerminalKind terminal_kind_of_environment();

}  // namespace zepmorl
