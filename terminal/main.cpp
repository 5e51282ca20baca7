#include <unistd.h>

#include <cstdio>
#include <exception>

#include "console/console.hpp"
#include "terminal/terminal.hpp"
#include "show/show.hpp"

namespace {

// The show still plays into the file or pipe; whoever sits at the keyboard
// should not wait in front of an empty screen for a prompt they cannot see.
void say_if_output_is_unseen() {
  if (isatty(STDIN_FILENO) && !isatty(STDOUT_FILENO) && isatty(STDERR_FILENO))
    std::fputs("zepmorl: output is not to a terminal\n", stderr);
}

}  // namespace

int main() {
  using namespace zepmorl;
  say_if_output_is_unseen();
  try {
    Terminal terminal(STDIN_FILENO, STDOUT_FILENO);
    Console console(terminal);
    return play_show(console);
  } catch (const OutputLost&) {
    return 1;
  } catch (const std::exception& e) {
    // The terminal has been given back by now, so the message lands on a sane screen.
    std::fprintf(stderr, "zepmorl: %s\n", e.what());
    return 1;
  }
}
