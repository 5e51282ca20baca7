/*
 * Runs the scenes in order, carrying the typed callsign and name from the prompts to the
 * connection, and turns the ProgramEnd exception into an exit status.
 */
#include "show/show.hpp"

#include "scenes/scenes.hpp"
#include "show/closing.hpp"
#include "console/pause.hpp"

namespace zepmorl {

void run_show(Console& console) {
  const Pause pause(console);
  run_title_screen(console, pause);
  run_start_up_log(console, pause);
  const OperatorData operator_data = run_damaged_file_prompts(console);
  run_terminal_screen(console);
  run_scripted_connection(console, pause, operator_data.callsign, operator_data.name);
  run_closing(console);
}

int play_show(Console& console) {
  try {
    // Only ProgramEnd is caught; other exceptions pass to the caller.
    run_show(console);
  } catch (const ProgramEnd& end) {
    return end.status;
  }
}

}  // namespace zepmorl
