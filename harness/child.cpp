/*
 * A pipe holds the forked child before its exec: release writes the message that frees it, while
 * closing the pipe unwritten makes it exit. reap_within then collects a child by pid, polling
 * until it ends or the bound passes.
 */
#include "harness/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace zepmorl::harness {

ParkedProgram::ParkedProgram(std::string binary, std::function<void(const std::string& message)> prepare) {
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) {
    // The child must drop its own copy of the write end, or its read would never see end of file
    // when the parent closes without releasing.
    close(go[1]);
    char message[256];
    const ssize_t n = ::read(go[0], message, sizeof message - 1);
    if (n <= 0) _exit(127);
    prepare(std::string(message, static_cast<std::size_t>(n)));
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(go[0]);
  go_ = go[1];
}

ParkedProgram::~ParkedProgram() {
  // Never released: its read ends and it exits.
  if (go_ >= 0) close(go_);
}

bool ParkedProgram::release(std::string_view message) {
  const bool sent = ::write(go_, message.data(), message.size()) == static_cast<ssize_t>(message.size());
  close(go_);
  go_ = -1;
  return sent;
}

Reaped reap_within(pid_t pid, std::chrono::steady_clock::duration bound) {
  Reaped reaped;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (wait4(pid, &reaped.status, WNOHANG, &reaped.usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait may block; it also collects the status and usage
      // and leaves no zombie.
      wait4(pid, &reaped.status, 0, &reaped.usage);
      reaped.killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  reaped.at = std::chrono::steady_clock::now();
  return reaped;
}

}  // namespace zepmorl::harness
