#pragma once
// A pseudo-terminal for a program under test: the program on the slave side,
// its watcher on the master side.

#include <string>

namespace zepmorl::harness {

struct PtyPair {
  int master = -1;
  int slave = -1;
  std::string slave_name;
};
// At this size, both ends closed on exec; throws std::system_error.
PtyPair open_pty(int rows, int columns);

// In a child after fork: a session of its own, with the slave as its
// controlling terminal unless controlling is false. Standard input and output
// are the caller's to set.
void start_session_on(int slave, bool controlling = true);

}  // namespace zepmorl::harness
