#pragma once
// A TCP connection to a port on 127.0.0.1, as the tests' and the benchmarks'
// clients open it: from another loopback address where a visitor of another
// source is wanted, with a smaller receive buffer where a slow reader is.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace zepmorl::testing {

struct LoopbackConnection {
  int fd = -1;
  bool connected = false;
};

inline LoopbackConnection connect_loopback(int port, const char* from = nullptr, int receive_buffer = 0) {
  LoopbackConnection c;
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return c;
  if (receive_buffer > 0) setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (from) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    bind(c.fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  c.connected = connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  return c;
}

}  // namespace zepmorl::testing
