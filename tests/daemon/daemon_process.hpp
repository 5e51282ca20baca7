#pragma once
// zepmorl-daemon started by a test on free loopback ports, as whoever runs the
// test, with a state folder of its own; stopped with SIGTERM at the end.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/served.hpp"

namespace zepmorl::testing {

class DaemonProcess {
  std::string binary_;

 public:
  int telnet_port = free_port();
  int ssh_port = free_port();
  std::string state;

  // binary: the daemon to run, a copy of the built one where a test replaces it on disk.
  explicit DaemonProcess(std::vector<std::string> options = {}, std::string state_folder = {},
                         std::string binary = ZEPMORL_DAEMON_BINARY)
      : binary_(std::move(binary)), state(state_folder.empty() ? ::testing::TempDir() + "zepmorl-daemon-" + std::to_string(getpid()) + "-" +
                                         std::to_string(telnet_port)
                                   : state_folder) {
    std::filesystem::create_directories(state);
    log_ = state + "/log";
    // A free port may be taken by another test between its lookup and the daemon's bind: then new ones.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (start(options)) return;
      telnet_port = free_port();
      ssh_port = free_port();
    }
  }
  ~DaemonProcess() { stop(); }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

 private:
  bool start(const std::vector<std::string>& options) {
    status_.reset();
    std::vector<std::string> args = {binary_,
                                     "--telnet", "127.0.0.1:" + std::to_string(telnet_port),
                                     "--ssh", "127.0.0.1:" + std::to_string(ssh_port),
                                     "--host-key", host_key()};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      // A worker the tests crash on purpose leaves no core behind.
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      const int null = open("/dev/null", O_RDONLY);
      const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      dup2(null, 0);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // Its ports are bound before its workers start; it says when they are all ready.
    while (!(accepts(ssh_port) && accepts(telnet_port)) && std::chrono::steady_clock::now() < give_up && running())
      std::this_thread::sleep_for(20ms);
    while (log().find("zepmorl-daemon: serving,") == std::string::npos && std::chrono::steady_clock::now() < give_up &&
           running())
      std::this_thread::sleep_for(5ms);
    return running();
  }

 public:
  std::string host_key() const { return state + "/ssh_host_ed25519_key"; }
  pid_t pid() const { return pid_; }
  // The worker processes running now, the front's children.
  std::vector<pid_t> workers() const {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (const auto p = process(std::stoi(name)); p && p->ppid == pid_) found.push_back(p->pid);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string log() const {
    std::ifstream file(log_);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  bool running() {
    if (status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  // Sends the signal and waits for the end: its exit status (128 + signal if
  // killed), or nullopt if it still ran at the bound, and then is killed.
  std::optional<int> stop(std::chrono::milliseconds bound = 10s, int sig = SIGTERM) {
    if (running()) kill(pid_, sig);
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (running() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    if (running()) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status_ = 0;
      return std::nullopt;
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
  std::optional<int> status_;
};

}  // namespace zepmorl::testing
