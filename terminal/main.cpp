#include <unistd.h>

#include <cstdio>
#include <exception>

#include "console/console.hpp"
#include "terminal/terminal.hpp"
#include "show/show.hpp"

int main() {
  using namespace zepmorl;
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
