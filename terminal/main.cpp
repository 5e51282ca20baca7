#include <unistd.h>

#include <cstdio>
#include <exception>

#include "console/console.hpp"
#include "terminal/arguments.hpp"
#include "terminal/terminal.hpp"
#include "show/show.hpp"

namespace {

constexpr char usage[] = R"(Usage: zepmorl [--help | --version]

Plays, in this terminal, the screens of an old DOS-era packet-radio host
program: a title card, a start-up log, two prompts that ask for your callsign
and name, the terminal screen and a scripted connection to a mailbox. It lasts
about 21 s, plus your answers, and needs a terminal of at least 80 x 24. The
PC's characters go as UTF-8, as code page 437 where TERM names a PC ANSI
terminal (ansi, pcansi, ansi.sys, syncterm), as ASCII look-alikes where TERM
is unset or dumb; the colours as TERM and COLORTERM say the terminal draws
them. A terminal that does not blink shows the blinking notice steady.

Keys typed during the show keep their meaning and wait for the next prompt.
To leave before the end, press Ctrl+C, at a prompt or before it, then any key.
Once both prompts are answered the show plays on to its end (about 17 s);
a key typed then or after ends it. Ctrl+Z suspends it where a shell can
resume it. With neither its input nor its output a terminal (ssh -T), it
takes what you type a line at a time, as your own terminal echoes it: Enter
ends an answer and the show.

  --help     show this text and exit
  --version  show the version and exit

The manual: man zepmorl, or in the source tree man -l man/zepmorl.6
)";

// The show still plays into the file or pipe; whoever sits at the keyboard
// should not wait in front of an empty screen for a prompt they cannot see.
void say_if_output_is_unseen() {
  if (isatty(STDIN_FILENO) && !isatty(STDOUT_FILENO) && isatty(STDERR_FILENO))
    std::fputs("zepmorl: output is not to a terminal\n", stderr);
}

}  // namespace

int main(int argc, char* argv[]) {
  using namespace zepmorl;
  if (const auto status = answer_arguments(argc, argv, {"zepmorl", usage, ZEPMORL_VERSION}, stdout, stderr))
    return *status;
  say_if_output_is_unseen();
  try {
    Terminal terminal(STDIN_FILENO, STDOUT_FILENO);
    Console console(terminal);
    return play_show(console);
  } catch (const OutputLost&) {
    return 1;
  } catch (const TerminalTooSmall& e) {
    std::fputs(e.what(), stderr);
    return 1;
  } catch (const std::exception& e) {
    // The terminal has been given back by now, so the message lands on a sane screen.
    std::fprintf(stderr, "zepmorl: %s\n", e.what());
    return 1;
  }
}
