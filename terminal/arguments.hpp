#pragma once
// The command line of a program that plays the show: the show takes no
// arguments, so only a request for the usage or the version is answered.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace zepmorl {

struct ProgramText {
  std::string_view name;     // as typed: "zepmorl"
  std::string_view usage;    // the --help text, whole
  std::string_view version;  // "1.0.0"
};

// nullopt when the show should play (no arguments); otherwise the exit status,
// the usage or version written to out, or one line naming a refused argument
// written to err.
std::optional<int> answer_arguments(int argc, const char* const argv[], const ProgramText& program, std::FILE* out,
                                    std::FILE* err);

// An argument as it may be shown on a terminal: its bytes outside printable
// ASCII written as \xNN, so that no argument can send the terminal a sequence.
std::string printable(std::string_view argument);

}  // namespace zepmorl
