#pragma once
// The show served on loopback by deploy/serve-loopback (sshd and telnetd of its
// own) for the tests, and what they look at from the outside: free ports, the
// processes of the account that runs the show, a command's output with a bound.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/loopback.hpp"

namespace zepmorl::testing {

using namespace std::chrono_literals;

inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

inline bool accepts(int port) {
  const LoopbackConnection c = connect_loopback(port);
  if (c.fd >= 0) close(c.fd);
  return c.connected;
}

struct Process {
  pid_t pid = 0, ppid = 0;
  uid_t uid = 0;
  std::string name;  // from /proc/PID/comm
};

// A running process; one that has ended is none, even while its parent has not
// reaped it yet (here PID 1 takes a second or more to reap an orphan).
inline std::optional<Process> process(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  Process p;
  p.pid = pid;
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string key, state;
    words >> key;
    if (key == "Name:") words >> p.name;
    else if (key == "PPid:") words >> p.ppid;
    else if (key == "Uid:") words >> p.uid;
    else if (key == "State:" && (words >> state) && (state == "Z" || state == "X")) return std::nullopt;
  }
  return p;
}

// Whether a process has this system's root: a chroot elsewhere on the host shares
// its process table and may run processes under the same numeric uid.
inline bool shares_our_root(pid_t pid) {
  struct stat ours {}, theirs {};
  return stat("/", &ours) == 0 && stat(("/proc/" + std::to_string(pid) + "/root").c_str(), &theirs) == 0 &&
         ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

inline std::vector<Process> processes_of(uid_t uid) {
  std::vector<Process> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = process(std::stoi(name)); p && p->uid == uid && shares_our_root(p->pid)) found.push_back(*p);
  }
  return found;
}

inline std::vector<pid_t> shows_of(uid_t uid) {
  std::vector<pid_t> pids;
  for (const Process& p : processes_of(uid))
    if (p.name == "zepmorl") pids.push_back(p.pid);
  return pids;
}

// A process's environment as NAME=VALUE strings.
inline std::vector<std::string> environment_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> found;
  for (std::string entry; std::getline(file, entry, '\0');) found.push_back(entry);
  return found;
}

// The size of the terminal a process has on its standard input.
inline std::pair<int, int> terminal_size_of(pid_t pid) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  winsize ws{};
  if (fd >= 0) ioctl(fd, TIOCGWINSZ, &ws);
  if (fd >= 0) close(fd);
  return {ws.ws_row, ws.ws_col};
}

struct Run {
  int status = -1;  // exit status, or -1 when killed (also at the bound)
  std::string output;  // standard output and error together
};

// Runs a command line through sh with stdin from /dev/null, killed at the bound.
inline Run run(const std::string& command, std::chrono::seconds bound = 20s) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  Run result;
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0) break;
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// deploy/serve-loopback in a process group of its own, ended with SIGTERM as Ctrl+C would.
class Served {
 public:
  int ssh_port = free_port();
  int telnet_port = free_port();
  // An account of the run's own, so that no other run shares its limits.
  std::string account;

  // per_source 0: a source's share is the whole cap (every client on loopback has one address).
  Served(const std::string& keys, int max_sessions, int session_limit, const std::string& log,
         const std::string& account_name = {}, int per_source = 0)
      : account(account_name.empty() ? "zepmorl-t" + std::to_string(getpid()) : account_name) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int null = open("/dev/null", O_RDONLY);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      dup2(null, 0);
      dup2(out, 1);
      dup2(out, 2);
      const std::string ssh = std::to_string(ssh_port), telnet = std::to_string(telnet_port),
                        sessions = std::to_string(max_sessions), limit = std::to_string(session_limit),
                        share = std::to_string(per_source > 0 ? per_source : max_sessions);
      execl(ZEPMORL_SERVE_SCRIPT, ZEPMORL_SERVE_SCRIPT, "--program", ZEPMORL_BINARY, "--ssh", ssh.c_str(), "--telnet",
            telnet.c_str(), "--keys", keys.c_str(), "--max-sessions", sessions.c_str(), "--per-source", share.c_str(),
            "--session-limit", limit.c_str(), "--account", account.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!(accepts(ssh_port) && accepts(telnet_port)) && std::chrono::steady_clock::now() < give_up && running())
      std::this_thread::sleep_for(50ms);
    if (const passwd* entry = getpwnam(account.c_str())) uid = entry->pw_uid;
  }
  ~Served() { stop(); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  pid_t pid() const { return pid_; }
  bool ready() const { return uid != 0 && accepts(ssh_port) && accepts(telnet_port); }
  bool running() {
    if (status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  // SIGTERM, and how it ended: nullopt if it was still running after the bound.
  std::optional<int> stop(std::chrono::seconds bound = 15s) {
    if (running()) kill(pid_, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (running() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    if (running()) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      return std::nullopt;
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

  uid_t uid = 0;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace zepmorl::testing
