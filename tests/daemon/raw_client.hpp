#pragma once
// A client on a bare socket, for what the real clients will not do: send any
// telnet negotiation (or none), come from another loopback address, read
// with a tiny buffer or not at all.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "harness/loopback.hpp"

namespace zepmorl::testing {

class RawClient {
 public:
  // receive_buffer: the socket's receive buffer, 0 for the system's own; from: the address to come from.
  explicit RawClient(int port, int receive_buffer = 0, const char* from = "127.0.0.1") {
    const testing::LoopbackConnection c = testing::connect_loopback(port, from, receive_buffer);
    fd_ = c.fd;
    connected_ = c.connected;
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }

  // False once the connection is gone; what the socket cannot take now is dropped.
  bool send(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0) return true;
        if (p.revents & (POLLERR | POLLHUP)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Reads until the bytes received hold text, the server closes, or the wait is over.
  bool read_until(const std::string& text, std::chrono::milliseconds wait) {
    const auto give_up = std::chrono::steady_clock::now() + wait;
    while (received_.find(text) == std::string::npos) {
      if (closed_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[8192];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        return received_.find(text) != std::string::npos;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  static std::string command(int verb, int option) { return {'\xff', static_cast<char>(verb), static_cast<char>(option)}; }
  static std::string will(int option) { return command(0xfb, option); }
  static std::string wont(int option) { return command(0xfc, option); }
  static std::string sub(int option, const std::string& body) {
    std::string out = {'\xff', '\xfa', static_cast<char>(option)};
    for (const char c : body) {
      out += c;
      if (c == '\xff') out += c;
    }
    return out + std::string{'\xff', '\xf0'};
  }
  static std::string naws(int columns, int rows) {
    return sub(31, {static_cast<char>(columns >> 8), static_cast<char>(columns & 0xff), static_cast<char>(rows >> 8),
                    static_cast<char>(rows & 0xff)});
  }
  // As a telnet client answers the daemon's opening: its type, its size.
  static std::string agree_type_and_size(const std::string& type, int columns, int rows) {
    return will(24) + sub(24, std::string(1, '\0') + type) + will(31) + naws(columns, rows);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

}  // namespace zepmorl::testing
