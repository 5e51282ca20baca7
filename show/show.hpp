#pragma once
#include "console/console.hpp"

namespace zepmorl {
// Plays the whole show on this console; ends by ending the program.
[[noreturn]] void run_show(Console& console);
// Plays the whole show and gives the exit status it ends with.
int play_show(Console& console);
}  // namespace zepmorl
