/*
 * Carries one encoded Message per datagram, with at most one descriptor beside it as SCM_RIGHTS
 * data. Both calls try again when a signal interrupts them. receive_message() does not wait: it
 * sorts what it finds into a status, so a caller can read in a loop until nothing is left.
 */
#include "daemon/control_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zepmorl::daemon {

bool send_message(int socket, const Message& message, int passed_fd, bool wait) {
  const std::string bytes = encode(message);
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passed_fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed_fd, sizeof(int));
  }
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE; without wait, a
    // full socket fails at once with EAGAIN.
    const ssize_t n = sendmsg(socket, &header, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

Received receive_message(int socket) {
  char bytes[max_message_bytes];
  iovec part{bytes, sizeof bytes};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  Received got;
  ssize_t n;
  do n = recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    got.status = errno == EAGAIN || errno == EWOULDBLOCK ? Received::Status::nothing : Received::Status::closed;
    return got;
  }
  if (n == 0) {
    got.status = Received::Status::closed;
    return got;
  }
  // The descriptor is taken out before the bytes are judged, so even a malformed message hands it
  // to the caller, who must close it.
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
      std::memcpy(&got.fd, CMSG_DATA(c), sizeof(int));
  // A datagram cut short, in its bytes or its control data, is not decoded at all.
  const auto message = (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC))
                           ? std::nullopt
                           : decode(std::string_view(bytes, static_cast<std::size_t>(n)));
  if (!message) {
    got.status = Received::Status::malformed;
    return got;
  }
  got.status = Received::Status::message;
  got.message = *message;
  return got;
}

}  // namespace zepmorl::daemon
