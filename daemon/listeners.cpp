/*
 * Gives the daemon its listening sockets, each paired with the protocol spoken on it.
 * passed_listeners takes over descriptors systemd opened and reads the protocol from their names;
 * listen_on parses an address and binds a socket of its own. Both give non-blocking sockets that
 * close on exec, and both throw ListenError for what they cannot use.
 */
#include "daemon/listeners.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zepmorl::daemon {

namespace {

constexpr int first_passed_fd = 3;  // SD_LISTEN_FDS_START

// Passed descriptors arrive open across exec, as they had to be to get here; FD_CLOEXEC ends that
// for later children.
void make_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

std::vector<Listener> passed_listeners() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  // The variables are inherited, so a process further down could see them too; the pid tells
  // whether the descriptors are meant for this one.
  if (!pid || !count || std::atol(pid) != static_cast<long>(getpid())) return {};
  const int n = std::atoi(count);
  std::vector<std::string> names;
  if (const char* text = std::getenv("LISTEN_FDNAMES")) {
    std::istringstream all(text);
    for (std::string name; std::getline(all, name, ':');) names.push_back(name);
  }
  std::vector<Listener> found;
  for (int i = 0; i < n; ++i) {
    // The names go by position: with "telnet:ssh", descriptor 3 is telnet and 4 is ssh. A socket
    // beyond the last name gets an empty one and is refused below.
    const std::string name = i < static_cast<int>(names.size()) ? names[static_cast<std::size_t>(i)] : "";
    if (name != "telnet" && name != "ssh")
      throw ListenError("socket " + std::to_string(i + 1) + " passed by systemd is named \"" + name +
                        "\"; each must be named telnet or ssh (FileDescriptorName=)");
    make_nonblocking(first_passed_fd + i);
    found.push_back({first_passed_fd + i, name == "ssh" ? Protocol::ssh : Protocol::telnet});
  }
  // Not for any process this one might start.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  return found;
}

Listener listen_on(const std::string& address_and_port, Protocol protocol) {
  // The last colon, because an IPv6 address has its own: "[::1]:23" splits into "[::1]" and "23".
  const auto colon = address_and_port.rfind(':');
  if (colon == std::string::npos) throw ListenError("not ADDRESS:PORT: " + address_and_port);
  std::string host = address_and_port.substr(0, colon);
  const std::string port_text = address_and_port.substr(colon + 1);
  int port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be the number: "23x" stops short of the end and is refused.
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port <= 0 ||
      port > 65535)
    throw ListenError("not a port (1-65535): \"" + port_text + "\" in " + address_and_port);
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) throw ListenError("not an address: " + host);
    size = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    // Numeric addresses only; a host name is not looked up, and an empty host is refused as well.
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) throw ListenError("not an address: " + host);
    size = sizeof v4;
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  // Lets a restarted daemon bind its port while connections of the last one linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || listen(fd, 4096) != 0) {
    // Read before close, which may change errno.
    const std::string why = std::strerror(errno);
    if (fd >= 0) close(fd);
    throw ListenError("cannot listen on " + address_and_port + ": " + why);
  }
  return {fd, protocol};
}

}  // namespace zepmorl::daemon
