#include "daemon/telnet_link.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "daemon/socket_io.hpp"

namespace zepmorl::daemon {

TelnetLink::TelnetLink(int fd, Waiter& waiter, const Limits& limits)
    : fd_(fd), waiter_(waiter), limits_(limits), budget_(std::chrono::steady_clock::now()) {}

TelnetLink::~TelnetLink() {
  // The client closes once it has read everything; closed with its keys
  // unread, the socket would reset the connection and lose the last screen.
  ::shutdown(fd_, SHUT_WR);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Small: a visitor's stack is a page deep for the whole show, and the end
  // should not touch a second one.
  char buffer[512];
  std::size_t drained = 0;
  for (;;) {
    // A client still pouring bytes in is read no further, only given the
    // rest of the second to read the last line before the reset.
    if (drained >= 64 * 1024) {
      waiter_.wait(-1, 0, give_up);
      break;
    }
    if (waiter_.wait(fd_, POLLIN, give_up) != Ready::input) break;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) drained += static_cast<std::size_t>(n);
  }
  ::close(fd_);
}

void TelnetLink::negotiate(SteadyTime grace_deadline) {
  send_raw(protocol_.opening());
  while (!protocol_.negotiated()) {
    const Ready ready = waiter_.wait(fd_, POLLIN, grace_deadline);
    if (ready == Ready::stop) throw VisitorGone("the daemon is stopping");
    if (ready == Ready::error) throw VisitorGone("the visitor's socket cannot be waited for");
    // A client that does not negotiate (a raw socket) gets the show in the plainest form.
    if (ready == Ready::timeout) return;
    std::string typed;
    receive(typed);
    typed_ahead_.append(typed, 0, std::min(typed.size(), max_typed_ahead - typed_ahead_.size()));
  }
}

void TelnetLink::wait(SteadyTime deadline, std::string& input) {
  if (!typed_ahead_.empty()) {
    input += typed_ahead_;
    typed_ahead_.clear();
    return;
  }
  const Ready ready = waiter_.wait(fd_, POLLIN, deadline);
  if (ready == Ready::stop) throw ShowCut(Cut::stopping, stopping_line);
  if (ready == Ready::error) throw VisitorGone("the visitor's socket cannot be waited for");
  if (ready == Ready::input) receive(input);
}

void TelnetLink::receive(std::string& input) {
  // A keyboard sends a few bytes at a time; a paste takes a few reads. Small,
  // so that the show's deepest frames stay within one page of its stack.
  char buffer[512];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) throw VisitorGone("the visitor left");
  if (!budget_.spend(static_cast<std::size_t>(n), std::chrono::steady_clock::now())) throw ShowCut(Cut::flood, flood_line);
  std::string reply;
  protocol_.receive(std::string_view(buffer, static_cast<std::size_t>(n)), input, reply);
  if (!reply.empty()) send_raw(reply);
}

void TelnetLink::send(std::string_view bytes) {
  std::string wire;
  protocol_.encode(bytes, wire);
  send_raw(wire);
}

void TelnetLink::send_raw(std::string_view bytes) {
  if (!write_within(waiter_, fd_, bytes, limits_.stall)) throw VisitorGone("the visitor stopped reading");
}

void TelnetLink::say_last(std::string_view line) {
  std::string wire;
  protocol_.encode("\r\n" + std::string(line) + "\r\n", wire);
  // The result is dropped, where send_raw() would throw: wait() still has its own VisitorGone to
  // throw after this line. Once the daemon is stopping, a full socket ends the attempt early.
  write_within(waiter_, fd_, wire, std::chrono::milliseconds(200));
}

TerminalSize TelnetLink::size() const {
  const WindowSize size = protocol_.window_size();
  return {size.rows, size.columns};
}

}  // namespace zepmorl::daemon
