#include "daemon/visit.hpp"

#include <memory>
#include <string>

#include "console/console.hpp"
#include "daemon/visitor_device.hpp"
#include "show/show.hpp"

namespace zepmorl::daemon {

namespace {

constexpr int min_rows = 24, min_columns = 80;

}  // namespace

int play_visit(Link& link, TerminalKind kind, SteadyTime show_deadline, Waiter* deep, Ending* ending) {
  const auto end = [ending](Ending how) {
    if (ending) *ending = how;
  };
  // As the terminal program refuses a terminal too small for it; a size not given is taken as the show's own.
  const TerminalSize size = link.size();
  if (size.rows > 0 && size.columns > 0 && (size.rows < min_rows || size.columns < min_columns)) {
    link.say_last("zepmorl: the terminal has " + std::to_string(size.columns) + " columns and " +
                  std::to_string(size.rows) + " rows; the show needs at least " + std::to_string(min_columns) +
                  " columns and " + std::to_string(min_rows) + " rows");
    end(Ending::too_small);
    return 1;
  }
  // On the heap: the visitor's fiber has a small stack.
  const auto device = std::make_unique<VisitorDevice>(link, kind, show_deadline, deep);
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
  } catch (const ShowTimeUp&) {
    close_quietly();
    link.say_last("zepmorl: the show's time is up");
    end(Ending::time_up);
    return 1;
  } catch (const InputEnded&) {
    close_quietly();
    end(Ending::left);
    return 1;
  } catch (const VisitorGone&) {
    return -1;
  }
}

}  // namespace zepmorl::daemon
