#include <csignal>
#include <cstdio>
#include <exception>

#include "console/console.hpp"
#include "show/show.hpp"
#include "terminal/arguments.hpp"
#include "window/ending_signals.hpp"
#include "window/window_device.hpp"

namespace {

constexpr char usage[] = R"(Usage: zepmorl-window [--help | --version]

Plays the show of zepmorl in a window of its own, drawn as the PC's screen:
the screens of an old DOS-era packet-radio host program, its two prompts for
your callsign and name, and a scripted connection to a mailbox.

Keys typed during the show keep their meaning and wait for the next prompt;
Ctrl+C at a prompt, then any key, leaves early. Closing the window ends the
show at once. Alt+Enter or F11 switches fullscreen.

  --help     show this text and exit
  --version  show the version and exit

The manual: man zepmorl-window, or in the source tree man -l man/zepmorl.6
)";

}  // namespace

int main(int argc, char* argv[]) {
  using namespace zepmorl;
  // Answered before any window or sound device is looked for.
  if (const auto status = answer_arguments(argc, argv, {"zepmorl-window", usage, ZEPMORL_VERSION}, stdout, stderr))
    return *status;
  try {
    EndingSignals signals;
    int ending = 0;
    try {
      WindowDevice window(signals);
      Console console(window);
      const int status = play_show(console);
      // The credit line comes last; a window that vanished with it would never show it.
      if (status == 0) window.hold_until_dismissed();
      return status;
    } catch (const EndedBySignal& end) {
      ending = end.signal;
    } catch (const WindowClosed&) {
      // A closed window is the window's hang-up.
      ending = SIGHUP;
    }
    // The window and the audio are shut by now.
    signals.die_of(ending);
  } catch (const WindowUnavailable& e) {
    std::fprintf(stderr, "zepmorl-window: cannot open a window: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zepmorl-window: %s\n", e.what());
    return 1;
  }
}
