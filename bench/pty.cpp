/*
 * Connects a child process to the slave side of a pseudo-terminal and collects what arrives on the
 * master. The wait functions loop over read_once, which records the running total and the time
 * after each read.
 */
#include "bench/pty.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zepmorl::bench {

void attach_to_slave(const PtyPair& pty) {
  close(pty.master);
  harness::start_session_on(pty.slave);
  dup2(pty.slave, STDIN_FILENO);
  dup2(pty.slave, STDOUT_FILENO);
  // A slave that already is descriptor 0 or 1 must stay open.
  if (pty.slave > STDOUT_FILENO) close(pty.slave);
}

void PtyOutput::read_once(Clock::time_point deadline) {
  // Rounded up so that the last fraction of a millisecond does not become a busy loop of zero
  // timeouts. A negative timeout would make poll wait forever.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd fds{fd_, POLLIN, 0};
  const int ready = ::poll(&fds, 1, static_cast<int>(std::max<long long>(left, 0)));
  if (ready <= 0) return;
  char buffer[65536];
  const ssize_t n = ::read(fd_, buffer, sizeof buffer);
  const auto at = Clock::now();
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // EIO: no slave descriptor is open any more.
    ended_ = true;
    return;
  }
  bytes_.append(buffer, static_cast<std::size_t>(n));
  chunk_ends_.emplace_back(bytes_.size(), at);
}

bool PtyOutput::wait_for_total(std::size_t total, Clock::time_point deadline) {
  while (bytes_.size() < total && !ended_ && Clock::now() < deadline) read_once(deadline);
  return bytes_.size() >= total;
}

bool PtyOutput::wait_for_end(Clock::time_point deadline) {
  while (!ended_ && Clock::now() < deadline) read_once(deadline);
  return ended_;
}

// Finds the first chunk ending beyond offset. With ends 100 and 250, byte 99 belongs to the first,
// byte 100 to the second, and byte 250 has not arrived, which gives max().
Clock::time_point PtyOutput::arrival(std::size_t offset) const {
  const auto chunk = std::upper_bound(chunk_ends_.begin(), chunk_ends_.end(), offset,
                                      [](std::size_t value, const auto& end) { return value < end.first; });
  return chunk == chunk_ends_.end() ? Clock::time_point::max() : chunk->second;
}

}  // namespace zepmorl::bench
