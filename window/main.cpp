#include <csignal>
#include <cstdio>
#include <exception>

#include "console/console.hpp"
#include "show/show.hpp"
#include "window/ending_signals.hpp"
#include "window/window_device.hpp"

int main() {
  using namespace zepmorl;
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
