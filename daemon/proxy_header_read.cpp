/*
 * Peeks at the socket, has parse_proxy_header judge the bytes gathered so far, and takes off only
 * those that belong to the header, waiting between rounds. A separate check peeks once and takes
 * nothing, so its bytes stay for the next reader.
 */
#include "daemon/proxy_header_read.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace zepmorl::daemon {

ProxyHeader read_proxy_header(int fd, Waiter& waiter, SteadyTime deadline) {
  // On the heap: the visitor's fiber has a small stack.
  std::vector<std::uint8_t> bytes(max_proxy_header);
  // Stays below the buffer's size at each recv: by 4112 bytes the parser has completed or refused
  // the header, so a return of 0 means the peer closed.
  std::size_t taken = 0;
  for (;;) {
    // What an incomplete header holds is all header, so it can be taken; a
    // complete one is taken to its end exactly.
    const ssize_t n = ::recv(fd, bytes.data() + taken, bytes.size() - taken, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return {ProxyHeader::Status::refused, 0, std::nullopt, "the connection ended before its PROXY header"};
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return {ProxyHeader::Status::refused, 0, std::nullopt, "the connection failed before its PROXY header"};
    const std::size_t seen = taken + static_cast<std::size_t>(n > 0 ? n : 0);
    ProxyHeader header = parse_proxy_header(std::span(bytes.data(), seen));
    if (header.status == ProxyHeader::Status::refused) return header;
    // With 10 bytes taken and 40 more peeked, a header of 45 takes 35 and leaves 5 in the socket.
    const std::size_t take = header.status == ProxyHeader::Status::complete ? header.length - taken : seen - taken;
    if (take > 0 && ::recv(fd, bytes.data() + taken, take, MSG_DONTWAIT) != static_cast<ssize_t>(take))
      return {ProxyHeader::Status::refused, 0, std::nullopt, "the PROXY header could not be read"};
    taken += take;
    if (header.status == ProxyHeader::Status::complete) return header;
    const Ready ready = waiter.wait(fd, POLLIN, deadline);
    if (ready == Ready::stop) return {ProxyHeader::Status::refused, 0, std::nullopt, "the daemon is stopping"};
    if (ready == Ready::timeout) return {ProxyHeader::Status::refused, 0, std::nullopt, "no PROXY header in time"};
  }
}

bool starts_with_proxy_header(int fd) {
  std::uint8_t bytes[16];
  const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  // A partial header counts too: a lone 'P' gives true.
  return parse_proxy_header(std::span(bytes, static_cast<std::size_t>(n))).status != ProxyHeader::Status::refused;
}

}  // namespace zepmorl::daemon
