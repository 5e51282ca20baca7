/*
 * Finds the path of the running binary and starts it again as a worker joined to the front by a
 * socket pair. Everything that allocates is done before the fork; the child then only adjusts its
 * signals and descriptors and execs. Failures up to the fork throw, while later ones show only as
 * the child's exit status 127.
 */
#include "daemon/worker_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace zepmorl::daemon {

namespace {

// Room for a crowd's visits handed over at once, and their ends back.
constexpr int socket_buffer_bytes = 1024 * 1024;

}  // namespace

std::string own_binary(const char* argv0) {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) return std::string(path, static_cast<std::size_t>(n));
  // A relative argv0 is not accepted, since its meaning depends on the working directory.
  if (argv0 && argv0[0] == '/') return argv0;
  throw std::runtime_error("cannot tell this program's own path (no /proc/self/exe)");
}

WorkerProcess start_worker(const std::string& binary, const std::vector<std::string>& arguments) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
  for (const int end : ends) {
    setsockopt(end, SOL_SOCKET, SO_SNDBUF, &socket_buffer_bytes, sizeof socket_buffer_bytes);
    setsockopt(end, SOL_SOCKET, SO_RCVBUF, &socket_buffer_bytes, sizeof socket_buffer_bytes);
  }
  // Made before the fork: the child may only make system calls until it execs.
  std::vector<std::string> args = {binary};
  args.insert(args.end(), arguments.begin(), arguments.end());
  args.push_back("--worker-socket");
  args.push_back(std::to_string(worker_socket_fd));
  std::vector<char*> argv;
  // These pointers reach into the strings of args, which must not change or go away before the
  // exec.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t front = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    // Read before the closes, which may overwrite errno.
    const std::string why = std::strerror(errno);
    close(ends[0]);
    close(ends[1]);
    throw std::runtime_error("cannot start a worker process: " + why);
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl; a changed parent means the
    // front went before it.
    if (getppid() != front) _exit(127);
    // The front takes its signals through a signalfd; the worker's own start unblocked.
    sigset_t none;
    // A blocked signal mask survives exec.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // dup2 onto the same descriptor would leave close-on-exec set, so the flag is cleared by hand;
    // a real duplicate starts without it.
    if (ends[1] == worker_socket_fd) fcntl(worker_socket_fd, F_SETFD, 0);
    else if (dup2(ends[1], worker_socket_fd) < 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With this copy closed, the front's end sees the hang-up once the worker is gone.
  close(ends[1]);
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  return {pid, ends[0]};
}

}  // namespace zepmorl::daemon
