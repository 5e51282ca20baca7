#pragma once
// What the daemon's tests look for in what a visitor is sent, and how they
// start the clients and daemons they hold it against.

#include <string>
#include <vector>

#include "daemon/daemon_process.hpp"
#include "harness/show_texts.hpp"

namespace zepmorl::testing {

using harness::callsign_prompt;
using harness::credit_line;
using harness::name_prompt;
inline constexpr char full_line[] = "The show is full, try again in a minute.";
inline constexpr char stopping_line[] = "The show ends here: the server is stopping.";
inline constexpr char flood_line[] = "zepmorl: more came from your side than any keyboard sends; the show ends here";
inline constexpr char idle_line[] = "zepmorl: no key came for a long while; the show ends here";

inline std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string ssh_options(const DaemonProcess& daemon) {
  return "-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
         "-o BatchMode=yes -p " + std::to_string(daemon.ssh_port);
}

}  // namespace zepmorl::testing
