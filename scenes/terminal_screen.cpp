/*
 * Draws the fixed frame, a rule and three bars, that run_scripted_connection then writes into.
 */
#include "console/cp437.hpp"
#include "scenes/scenes.hpp"

namespace zepmorl {

void run_terminal_screen(Console& console) {
  console.clear_screen();
  console.set_mode(0);
  console.set_colors(15, 1);
  // Too long for the rest of row 3, the rule lands whole on row 4.
  console.move_cursor(3, 3);
  console.write_line("════════════════════════════════════════════════════════════════════════════════"_cp);
  console.move_cursor(23, 1);
  console.write_line("          Fr:0864                         Us:70960  Ok:215504                   "_cp);
  console.move_cursor(17, 1);
  console.write_line("■         ■         ■         ■         ■         ■         ■         ■        ■"_cp);
  console.set_colors(15, 10);
  console.move_cursor(22, 1);
  console.write_line("CONV> 1:QD3VTW                 -00-  ZEP MORL 1.43b                             "_cp);
  // The time and >MAIL< are laid over blanks in the bar, so the bar has to be written first or it
  // would wipe them.
  console.move_cursor(22, 73);
  console.write_line(console.time_text());
  console.move_cursor(22, 55);
  console.set_colors(31, 10);
  console.write_line(">MAIL<"_cp);
  // The next scene types its command before it sets any colours, so it relies on these.
  console.set_colors(15, 0);
}

}  // namespace zepmorl
