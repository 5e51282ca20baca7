#pragma once
// Small pieces of socket handling the daemon's links share.

#include <chrono>
#include <string_view>

#include "daemon/waiter.hpp"

namespace zepmorl::daemon {

// Writes all of bytes to a non-blocking socket, waiting no longer than the
// stall bound for room; false when it could not.
bool write_within(Waiter& waiter, int fd, std::string_view bytes, std::chrono::milliseconds stall);
// What a link tells a visitor it turns away: one line, best effort, no waiting.
void write_line_now(int fd, std::string_view line);
// Bounds what the kernel keeps for a client that does not read.
void bound_send_buffer(int fd, int bytes);

}  // namespace zepmorl::daemon
