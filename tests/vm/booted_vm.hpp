#pragma once
// A brand-new Debian booted by fresh-vm with systemd as PID 1 and kept running
// for the checks: the packages made from this build copied in and installed, the
// guest's ports forwarded to 127.0.0.1 here, commands run inside as root.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "harness/served.hpp"

namespace zepmorl::testing {

// A word for sh, whatever it holds.
inline std::string sh_word(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string file_text(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), {}};
}

class BootedVm {
 public:
  // The packages' file names, as scripts/package names them.
  static std::string deb(const std::string& package) {
    return package + "_" + ZEPMORL_VERSION + "_" + architecture() + ".deb";
  }

  explicit BootedVm(std::string suite)
      : suite_(std::move(suite)),
        dir_(::testing::TempDir() + "zepmorl-vm-" + suite_ + "-" + std::to_string(getpid())) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/debs");
  }
  ~BootedVm() { stop(); }
  BootedVm(const BootedVm&) = delete;
  BootedVm& operator=(const BootedVm&) = delete;

  // The three packages, made from this build as scripts/package makes them from its own.
  bool make_packages() {
    const Run made = run("cd " + sh_word(ZEPMORL_BUILD_DIR) + " && " + sh_word(ZEPMORL_CPACK) + " -G DEB --config " +
                             sh_word(std::string(ZEPMORL_BUILD_DIR) + "/CPackConfig.cmake") + " -B " + sh_word(dir_ + "/debs"),
                         180s);
    log_ += made.output;
    for (const char* p : {"zepmorl", "zepmorl-window", "zepmorl-server"})
      if (!std::filesystem::exists(dir_ + "/debs/" + deb(p))) return false;
    return made.status == 0;
  }

  // Boots, then runs the first command (the install) before handing the machine over.
  // fresh-vm runs in a session of its own, so that the kept machine outlives it.
  Run boot(const std::string& first_command, std::chrono::seconds boot_bound, std::chrono::seconds command_bound) {
    std::string files;
    for (const char* p : {"zepmorl", "zepmorl-window", "zepmorl-server"}) files += dir_ + "/debs/" + deb(p) + " ";
    // Each release asks for ports of its own; fresh-vm takes the next free ones when they are held.
    const std::string base = suite_ == "bookworm" ? "460" : "461";
    const std::string command = "FRESH_SUITE=" + suite_ + " FRESH_KEEP=1 FRESH_RUN_DIR=" + sh_word(run_dir()) +
                                " FRESH_FILES=" + sh_word(files) + " FRESH_PORTS=" + sh_word(base + "22:2222 " + base + "23:23") +
                                " FRESH_BOOT_TIMEOUT=" + std::to_string(boot_bound.count()) +
                                " FRESH_TIMEOUT=" + std::to_string(command_bound.count()) + " setsid -w " + sh_word(ZEPMORL_FRESH_VM) +
                                " " + sh_word(first_command);
    Run booted = run(command, boot_bound + command_bound + 120s);
    log_ += booted.output;
    std::istringstream ports(file_text(run_dir() + "/ports"));
    for (std::string pair; ports >> pair;)
      if (const auto colon = pair.find(':'); colon != std::string::npos)
        host_port_[std::stoi(pair.substr(colon + 1))] = std::stoi(pair.substr(0, colon));
    if (const std::string pid = file_text(run_dir() + "/qemu.pid"); !pid.empty()) qemu_ = std::stoi(pid);
    return booted;
  }

  bool running() const { return qemu_ > 0 && kill(qemu_, 0) == 0; }

  // A command as root in the machine, in a clean environment, its output and
  // status; -1 when it did not end within the bound.
  Run in(const std::string& command, std::chrono::seconds bound = 60s) const {
    // The control port takes one command at a time.
    const std::lock_guard<std::mutex> one_at_a_time(control_);
    Run result = run("FRESH_TIMEOUT=" + std::to_string(bound.count()) + " " + sh_word(ZEPMORL_FRESH_VM) + " --in " +
                         sh_word(run_dir()) + " " + sh_word(command),
                     bound + 15s);
    // The control port ends the command's output with an empty line.
    while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r')) result.output.pop_back();
    if (result.status == 124) result.status = -1;
    return result;
  }

  // The port of this host that reaches the guest's.
  int port(int guest) const {
    const auto found = host_port_.find(guest);
    return found == host_port_.end() ? 0 : found->second;
  }

  const std::string& suite() const { return suite_; }
  const std::string& log() const { return log_; }
  std::string console_tail() const {
    const std::string text = file_text(run_dir() + "/console.log");
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  // Where its logs are (the console's, the commands', qemu's).
  std::string logs() const { return run_dir(); }
  // Takes the logs away too, once nothing failed.
  void forget() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Powers the machine off and takes its disks away; its logs stay in the test's folder.
  void stop() {
    if (qemu_ > 0) {
      kill(qemu_, SIGTERM);
      for (int i = 0; i < 100 && kill(qemu_, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
      kill(qemu_, SIGKILL);
      qemu_ = 0;
    }
    std::error_code ignored;
    for (const char* f : {"root.qcow2", "payload.img"}) std::filesystem::remove(run_dir() + "/" + f, ignored);
    std::filesystem::remove_all(dir_ + "/debs", ignored);
  }

 private:
  static std::string architecture() {
    std::string arch = run("dpkg --print-architecture", 10s).output;
    while (!arch.empty() && arch.back() == '\n') arch.pop_back();
    return arch;
  }
  std::string run_dir() const { return dir_ + "/run"; }

  std::string suite_, dir_, log_;
  std::map<int, int> host_port_;
  pid_t qemu_ = 0;
  mutable std::mutex control_;
};

}  // namespace zepmorl::testing
