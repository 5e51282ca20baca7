#pragma once
// What the operator adds around the show: the balancers trusted with a PROXY
// header, and where the metrics are scraped.

#include <vector>

#include "daemon/proxy_protocol.hpp"

namespace zepmorl::daemon {

struct Operations {
  // From these a PROXY header is required; from anyone else one is refused.
  std::vector<AddressRange> proxy_from;
  // The metrics' listening socket, or -1; the daemon takes it over.
  int metrics_fd = -1;
};

}  // namespace zepmorl::daemon
