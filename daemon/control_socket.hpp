#pragma once
// The socket between the front process and a worker: one message a datagram,
// a visitor's connection passed beside a visit (SCM_RIGHTS).

#include <optional>

#include "daemon/handoff.hpp"

namespace zepmorl::daemon {

// False when the message could not go: the socket full (when not waiting) or its other end gone.
bool send_message(int socket, const Message& message, int passed_fd = -1, bool wait = false);

struct Received {
  enum class Status { message, nothing, closed, malformed } status = Status::nothing;
  Message message;
  int fd = -1;  // passed beside it, ours to close
};
// One message, or nothing waiting (a non-blocking socket), or the other end gone.
Received receive_message(int socket);

}  // namespace zepmorl::daemon
