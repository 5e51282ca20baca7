/*
 * Sends without blocking the thread: one path waits on the fiber's waiter for room, the other
 * tries once and lets go.
 */
#include "daemon/socket_io.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace zepmorl::daemon {

bool write_within(Waiter& waiter, int fd, std::string_view bytes, std::chrono::milliseconds stall) {
  // Set once for the whole call, so partial progress does not extend it.
  const auto give_up = std::chrono::steady_clock::now() + stall;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      // Stopping, a client that has not read what came before does not get the last line.
      const Ready ready = waiter.wait(fd, POLLOUT, give_up);
      // A timeout is not returned here: send gets one more try, and the clock check above then
      // ends the loop.
      if (ready == Ready::stop || ready == Ready::error) return false;
      continue;
    }
    return false;
  }
  return true;
}

void write_line_now(int fd, std::string_view line) {
  const std::string text = std::string(line) + "\r\n";
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, which would by default end the process.
  [[maybe_unused]] const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void bound_send_buffer(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

}  // namespace zepmorl::daemon
