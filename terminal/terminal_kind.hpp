#pragma once
// Which colour form and erase behaviour the terminal has, from its terminfo
// entry and COLORTERM. Used only to choose how to draw, never what.

#include "terminal/colors.hpp"

namespace zepmorl {

// term and colorterm as the environment gives them, null when unset. A PC
// ANSI terminal (ansi, ANSI, pcansi, ansi.sys, ANSI-BBS, ...) gets code page
// 437 and ANSI.SYS's sequences. A type that says nothing (unset, empty,
// unknown, dumb, network) gets what every terminal shows: ASCII look-alikes
// and ANSI.SYS's sequences in eight colours. A type terminfo lacks, or an odd
// one, gets UTF-8 in eight colours, bold for the bright ones, no erase in colour.
TerminalKind terminal_kind(const char* term, const char* colorterm);

// The same, from this process's TERM and COLORTERM.
TerminalKind terminal_kind_of_environment();

}  // namespace zepmorl
