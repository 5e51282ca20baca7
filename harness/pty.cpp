/*
 * Opens a pseudo-terminal pair of a given size, and lets a forked child take the slave end as the
 * terminal of a new session.
 */
#include "harness/pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zepmorl::harness {

PtyPair open_pty(int rows, int columns) {
  PtyPair pty;
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  char name[128];
  if (openpty(&pty.master, &pty.slave, name, nullptr, &size) != 0)
    throw std::system_error(errno, std::generic_category(), "openpty");
  pty.slave_name = name;
  fcntl(pty.master, F_SETFD, FD_CLOEXEC);
  fcntl(pty.slave, F_SETFD, FD_CLOEXEC);
  return pty;
}

void start_session_on(int slave, bool controlling) {
  // This has to come first: only a session leader without a controlling terminal can acquire one
  // through TIOCSCTTY.
  setsid();
  if (controlling) ioctl(slave, TIOCSCTTY, 0);
}

}  // namespace zepmorl::harness
