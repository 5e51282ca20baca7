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

void run_title_screen(Console& console, const Pause& pause);
void run_start_up_log(Console& console, const Pause& pause);
OperatorData run_damaged_file_prompts(Console& console);
void run_terminal_screen(Console& console);
void run_scripted_connection(Console& console, const Pause& pause, const std::string& callsign,
                             const std::string& name);

}  // namespace zepmorl
