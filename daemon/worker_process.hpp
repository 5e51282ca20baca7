#pragma once
// A worker process as the front starts it: the daemon's own binary, exec'd
// from the path it was started from (after an upgrade, the new file there),
// with a control socket on descriptor 3. It dies with the front: a worker
// left alone would play on with no one to free its visitors' places.

#include <sys/types.h>

#include <string>
#include <vector>

namespace zepmorl::daemon {

inline constexpr int worker_socket_fd = 3;

struct WorkerProcess {
  pid_t pid = -1;
  int socket = -1;  // the front's end: non-blocking, close-on-exec
};

// The binary's path as it is now, for every worker to come: /proc/self/exe
// names the old file once a package has replaced it.
std::string own_binary(const char* argv0);
// Forks and execs binary with arguments and "--worker-socket 3"; throws std::runtime_error.
WorkerProcess start_worker(const std::string& binary, const std::vector<std::string>& arguments);

}  // namespace zepmorl::daemon
