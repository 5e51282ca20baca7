#include "daemon/socket_io.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace zepmorl::daemon {

namespace {

timespec until(SteadyTime deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= SteadyTime::duration::zero()) return {0, 0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

Ready wait_readable(int fd, int stop_fd, SteadyTime deadline) {
  for (;;) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    const timespec left = until(deadline);
    const int n = ::ppoll(fds, 2, deadline == SteadyTime::max() ? nullptr : &left, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::stop;
    if (fds[0].revents) return Ready::stop;
    if (fds[1].revents) return Ready::input;
    return Ready::timeout;
  }
}

bool write_within(int fd, std::string_view bytes, std::chrono::milliseconds stall) {
  const auto give_up = std::chrono::steady_clock::now() + stall;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{fd, POLLOUT, 0};
      const timespec left = until(give_up);
      if (left.tv_sec == 0 && left.tv_nsec == 0) return false;
      if (::ppoll(&out, 1, &left, nullptr) < 0 && errno != EINTR) return false;
      if (out.revents & (POLLERR | POLLHUP)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void write_line_now(int fd, std::string_view line) {
  const std::string text = std::string(line) + "\r\n";
  [[maybe_unused]] const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void bound_send_buffer(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

}  // namespace zepmorl::daemon
