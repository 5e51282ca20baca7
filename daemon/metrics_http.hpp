#pragma once
// The metrics' own small listener: loopback, a unix socket, or an address the
// operator named outright; never a wildcard, which would publish them on every
// interface. One answer per connection, over HTTP/1.0-style close.

#include <functional>
#include <string>

#include "daemon/waiter.hpp"

namespace zepmorl::daemon {

struct MetricsPlace {
  enum class Kind { ip, unix_socket } kind = Kind::ip;
  std::string where;  // ADDRESS:PORT, or the socket's path
};

// "127.0.0.1:9464", "[::1]:9464", "unix:/run/x.sock" or "/run/x.sock"; throws
// std::invalid_argument, saying why, for a wildcard or what is not a place.
MetricsPlace parse_metrics_place(const std::string& text);
// A listening non-blocking socket there.
int listen_for_metrics(const MetricsPlace& place);
// Answers one scraper's request on fd, bounded in time, and closes fd.
void answer_metrics(int fd, Waiter& waiter, const std::function<std::string()>& exposition);

}  // namespace zepmorl::daemon
