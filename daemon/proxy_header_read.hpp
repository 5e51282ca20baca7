#pragma once
// The PROXY header read off a visitor's socket before its protocol starts,
// never a byte past it: what follows is the visitor's own.

#include "daemon/proxy_protocol.hpp"
#include "daemon/waiter.hpp"

namespace zepmorl::daemon {

// Waits up to the deadline for a whole header; refused when none came in time,
// the connection went, or the daemon is stopping.
ProxyHeader read_proxy_header(int fd, Waiter& waiter, SteadyTime deadline);
// Whether what a connection has sent so far, read without taking it, is the
// start of a PROXY header: from an address not trusted with one, it is refused.
bool starts_with_proxy_header(int fd);

}  // namespace zepmorl::daemon
