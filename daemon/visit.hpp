#pragma once
// One visitor's show, played on their link from start to end.

#include "console/device.hpp"
#include "daemon/link.hpp"
#include "daemon/visit_record.hpp"
#include "daemon/visitor_device.hpp"
#include "daemon/waiter.hpp"

namespace zepmorl::daemon {

// The show's exit status, or -1 when the visitor went before its end (the
// caller tells how); ending, when given, says how any other end came. frames:
// where the frames other visitors' shows rendered are kept, when given.
int play_visit(Link& link, TerminalKind kind, VisitorDevice::Bounds bounds, Waiter* deep = nullptr,
               Ending* ending = nullptr, FrameCache* frames = nullptr);

}  // namespace zepmorl::daemon
