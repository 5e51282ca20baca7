#include "show/closing.hpp"

#include "console/cp437.hpp"

namespace zepmorl {

void run_closing(Console& console) {
  console.set_colors(15, 0);
  // Blocks on the key queue rather than polling it, so the wait costs no CPU.
  console.wait_key();
  console.clear_screen();
  console.write_line("ZEP MORL simulatie, geschreven door QF2KLR te Hoxdam"_cp);
  console.end_program();
}

}  // namespace zepmorl
