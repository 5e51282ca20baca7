#include "daemon/visit.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "console/console.hpp"
#include "show/show.hpp"
#include "terminal/terminal_rules.hpp"

namespace zepmorl::daemon {

int play_visit(Link& link, TerminalKind kind, VisitorDevice::Bounds bounds, Waiter* deep, Ending* ending,
               FrameCache* frames) {
  const auto end = [ending](Ending how) {
    if (ending) *ending = how;
  };
  // As the terminal program refuses a terminal too small for it.
  if (const TerminalSize size = link.size(); too_small(size)) {
    std::string message = too_small_message(size, "zepmorl", "\r\n");
    message.resize(message.size() - 2);
    link.say_last(message);
    end(Ending::too_small);
    return 1;
  }
  // On the heap: the visitor's fiber has a small stack.
  const auto device = std::make_unique<VisitorDevice>(link, kind, bounds, deep, frames);
  const auto console = std::make_unique<Console>(*device);
  const auto close_quietly = [&device] {
    try {
      device->close();
    } catch (const VisitorGone&) {
    }
  };
  try {
    device->open();
    const int status = play_show(*console);
    device->close();
    end(Ending::played);
    return status;
  } catch (const ShowCut& cut) {
    // The terminal given back first, the line below the last screen.
    close_quietly();
    link.say_last(cut.what());
    switch (cut.cut) {
      case Cut::stopping: end(Ending::stopped); break;
      case Cut::flood: end(Ending::flooded); break;
      case Cut::idle: end(Ending::idle); break;
      case Cut::time_up: end(Ending::time_up); break;
    }
    // Stopping, the connection goes at once, with no exit status: a client
    // told the session is over first would drop the line it had not yet shown.
    return cut.cut == Cut::stopping ? -1 : 1;
  } catch (const InputEnded&) {
    close_quietly();
    end(Ending::left);
    return 1;
  } catch (const VisitorGone&) {
    return -1;
  }
}

}  // namespace zepmorl::daemon
