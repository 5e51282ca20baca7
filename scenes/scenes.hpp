#pragma once
// The five scenes of the show, in the order the show runs them.

#include <string>

#include "console/console.hpp"
#include "console/pause.hpp"

namespace zepmorl {

struct OperatorData {
  std::string callsign;
  std::string name;
};

// The pause counts the scripted connection sets, kept by the show.
struct PauseLengths {
  float pause_length = 0;
  float pause_length_2 = 0;
};

void run_title_screen(Console& console, const Pause& pause);
void run_start_up_log(Console& console, const Pause& pause);
OperatorData run_damaged_file_prompts(Console& console);
void run_terminal_screen(Console& console);
void run_scripted_connection(Console& console, const Pause& pause, PauseLengths& lengths,
                             const std::string& callsign, const std::string& name);

}  // namespace zepmorl
