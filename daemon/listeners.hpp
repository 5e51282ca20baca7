#pragma once
// The sockets the daemon accepts visitors on: handed over by systemd, or
// bound by the daemon itself where it is started by hand.

#include <stdexcept>
#include <string>
#include <vector>

namespace zepmorl::daemon {

enum class Protocol { telnet, ssh };

struct Listener {
  int fd = -1;
  Protocol protocol = Protocol::telnet;
};

struct ListenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The sockets systemd passed (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES, each
// named "telnet" or "ssh"); none when it passed none.
std::vector<Listener> passed_listeners();
// A socket listening on "ADDRESS:PORT" ("[ADDRESS]:PORT" for IPv6).
Listener listen_on(const std::string& address_and_port, Protocol protocol);

}  // namespace zepmorl::daemon
