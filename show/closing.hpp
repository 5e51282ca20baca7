#pragma once
#include "console/console.hpp"

namespace zepmorl {
// Waits for one key, clears the screen, writes the credit line and ends the program.
[[noreturn]] void run_closing(Console& console);
}  // namespace zepmorl
