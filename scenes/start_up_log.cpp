/*
 * Prints a fixed log on a cleared screen, paced by pauses; its figures are plain text, and the
 * files it names are not opened here.
 */
#include "console/cp437.hpp"
#include "scenes/scenes.hpp"

namespace zepmorl {

namespace {
// The host's own wait between start-up steps, shorter than the title card's.
constexpr float step_pause = 300000;
}  // namespace

void run_start_up_log(Console& console, const Pause& pause) {
  console.clear_screen();
  // These colours outlast the scene: run_damaged_file_prompts sets none of its own.
  console.set_colors(14, 0);
  console.write_line("ZEP MORL 1.43b Simulatie"_cp);
  console.write_line("(c) QF2KLR"_cp);
  pause(step_pause);
  console.write_line("");
  console.write_line("8 Channels"_cp);
  pause(step_pause);
  console.write_line("MBBIOS or FOSSIL Compatible driver, COM 2, Baud 19200"_cp);
  pause(step_pause);
  console.write_line("");
  console.write_line("Free Memory 227568 Bytes"_cp);
  console.write_line("");
  console.write_line("");
  console.write_line("");
  console.write_line("Reading ZEPMORL.BID..."_cp);
  console.write_line("");
  console.write_line("Reading ZEPMORL.DMS..."_cp);
  console.write_line("");
  // No pause follows, so the first damaged-file prompt comes straight after this line.
  console.write_line("Reading ZEPMORL.CFG..."_cp);
}

}  // namespace zepmorl
