/*
 * Beeps and asks for the callsign, then does the same for the name, and returns both as read,
 * without checking them.
 */
#include "console/cp437.hpp"
#include "scenes/scenes.hpp"

namespace zepmorl {

OperatorData run_damaged_file_prompts(Console& console) {
  OperatorData data;
  console.beep();
  data.callsign = console.read_line("ZEPMORL.CFG is Damaged! Please Enter Your Callsign: "_cp);
  console.beep();
  data.name = console.read_line("ZEPMORL.USR is Damaged! Please Enter Your Name: "_cp);
  return data;
}

}  // namespace zepmorl
