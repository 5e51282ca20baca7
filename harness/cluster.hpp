#pragma once
// Hosts of the show behind a balancer, all on this machine: each host a network
// namespace joined by a veth pair to a bridge, serving the show as a real host
// does (deploy/serve-loopback on its own address, with the one host key every
// host shares), and HAProxy in front with the configuration that
// deploy/balancer/haproxy-config writes, on the bridge's own address. Visitors
// connect from namespaces of their own, so each has an address of its own.

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/served.hpp"

namespace zepmorl::testing {

// A command line that must work; what it printed otherwise.
inline std::string must(const std::string& command) {
  const Run r = run(command, 20s);
  return r.status == 0 ? std::string() : command + ": " + r.output;
}

// Names begin with zm33 and a letter of the run's kind, then the role, then the
// process id; addresses are 10.233.SUBNET.0/24.
class Net {
 public:
  Net(char kind, int subnet) : prefix_(std::string("zm33") + kind), subnet_(subnet) {
    remove_stale();
    // ip mounts the folder of namespace names on itself the first time; where that was us, we take it away again.
    mounted_names_ = run("mountpoint -q /run/netns", 5s).status != 0;
    bridge_ = name("b");
    problem_ += must("ip link add " + bridge_ + " type bridge && ip addr add " + address(1) + "/24 dev " + bridge_ +
                     " && ip link set " + bridge_ + " up");
  }
  ~Net() { remove(); }
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  const std::string& problem() const { return problem_; }
  std::string address(int host) const { return "10.233." + std::to_string(subnet_) + "." + std::to_string(host); }
  std::string name(const std::string& role) const { return prefix_ + role + std::to_string(getpid()); }
  // A namespace with one address on the bridge; its name, which the bridge's end of its cable carries too.
  std::string add(const std::string& role, int host) {
    const std::string ns = name(role);
    // Not "ip -n", which wants the root to be a mount point (no chroot).
    const std::string in = "nsenter --net=/run/netns/" + ns + " ip ";
    problem_ += must("ip netns add " + ns + " && ip link add " + ns + " type veth peer name eth0 netns " + ns +
                     " && ip link set " + ns + " master " + bridge_ + " up && " + in + "addr add " + address(host) +
                     "/24 dev eth0 && " + in + "link set eth0 up && " + in + "link set lo up");
    namespaces_.push_back(ns);
    return ns;
  }

  void remove() {
    for (const std::string& ns : namespaces_) {
      run("for p in $(ip netns pids " + ns + "); do kill -KILL $p; done; ip netns del " + ns, 10s);
    }
    namespaces_.clear();
    if (!bridge_.empty()) run("ip link del " + bridge_, 10s);
    bridge_.clear();
    // Refused while another namespace is still named there.
    if (mounted_names_ && run("ip netns list", 5s).output.empty()) run("umount /run/netns", 5s);
    mounted_names_ = false;
  }

 private:
  // What a run that was killed left: its namespaces (and what still runs in them) and its bridge.
  void remove_stale() {
    const std::string p = prefix_;
    run("for ns in $(ip netns list | awk '{print $1}' | grep '^" + p + "'); do pid=${ns##*[!0-9]};"
        " [ -d /proc/$pid ] && continue; for q in $(ip netns pids $ns); do kill -KILL $q; done; ip netns del $ns; done;"
        " for l in $(ip -o link show type bridge | awk -F': ' '{print $2}' | grep '^" + p + "b'); do pid=${l##*[!0-9]};"
        " [ -d /proc/$pid ] || ip link del $l; done", 20s);
  }

  std::string prefix_;
  int subnet_;
  std::string bridge_;
  bool mounted_names_ = false;
  std::vector<std::string> namespaces_;
  std::string problem_;
};

// A socket made in a namespace (a thread enters it, so the rest of the process
// stays where it is), connected to ADDRESS:PORT; -1 when it could not connect.
inline int connect_from(const std::string& ns, const std::string& address, int port) {
  int fd = -1;
  std::thread([&] {
    const int here = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (here < 0 || setns(here, CLONE_NEWNET) != 0) return;
    close(here);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }).join();
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool accepts_at(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    ok = poll(&p, 1, 300) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  close(fd);
  return ok;
}

inline int local_port(int fd) {
  sockaddr_in here{};
  socklen_t size = sizeof here;
  getsockname(fd, reinterpret_cast<sockaddr*>(&here), &size);
  return ntohs(here.sin_port);
}

// A program in a process group of its own, its output to a log, ended with SIGTERM.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, const std::string& log) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int null = open("/dev/null", O_RDONLY);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      dup2(null, 0);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Daemon() { stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  pid_t pid() const { return pid_; }
  bool running() {
    if (ended_) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  void stop(std::chrono::seconds bound = 15s) {
    if (!running()) return;
    kill(pid_, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (running() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    if (running()) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      ended_ = true;
    }
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// One host: deploy/serve-loopback in its network namespace (and a mount namespace of its own), SSH
// on 22 and telnet on 23 of its address.
struct Host {
  std::string name, ns, address, keys;
  std::unique_ptr<Daemon> daemon;

  // Hands it the one host key, as the deployment does: a copy, never a key of its own.
  void start(const std::string& shared_key, const std::string& account, int max_sessions, const std::string& dir) {
    keys = dir + "/keys-" + name;
    std::filesystem::create_directories(keys);
    std::filesystem::copy_file(shared_key, keys + "/ssh_host_ed25519_key",
                               std::filesystem::copy_options::overwrite_existing);
    daemon = std::make_unique<Daemon>(
        std::vector<std::string>{"nsenter", "--net=/run/netns/" + ns, "unshare", "--mount", "--propagation",
                                 own_files() ? "slave" : "unchanged", ZEPMORL_SERVE_SCRIPT, "--program", ZEPMORL_BINARY,
                                 "--address", address, "--ssh", "22", "--telnet", "23", "--keys", keys,
                                 "--max-sessions", std::to_string(max_sessions), "--session-limit", "120",
                                 "--account", account},
        dir + "/host-" + name + ".log");
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!ready() && std::chrono::steady_clock::now() < give_up && daemon->running())
      std::this_thread::sleep_for(50ms);
  }
  bool ready() const { return accepts_at(address, 22) && accepts_at(address, 23); }

  // Whether a host can have a view of the files of its own (a mount namespace
  // whose mounts stay in it): not where the root is no mount point, as in a chroot.
  static bool own_files() { return run("mountpoint -q /", 5s).status == 0; }
};

// HAProxy with the generated configuration, in the foreground, its log to a file.
class Balancer {
 public:
  std::string address, socket_path, log_path, config_path, state_path;
  int ssh_port = 0, telnet_port = 0, metrics_port = 0;

  // options: more of haproxy-config's; name: its files' apart from another balancer's.
  Balancer(const std::string& bind, const std::vector<Host*>& hosts, int per_source, int rate, const std::string& dir,
           const std::string& options = "", const std::string& name = "balancer")
      : address(bind), socket_path(dir + "/" + name + ".sock"), log_path(dir + "/" + name + ".log"),
        config_path(dir + "/" + name + ".cfg"), state_path(dir + "/" + name + ".state") {
    ssh_port = free_port();
    telnet_port = free_port();
    metrics_port = free_port();
    std::string command = std::string(ZEPMORL_BALANCER_DIR "/haproxy-config") + " --bind " + bind + " --ssh " +
                          std::to_string(ssh_port) + " --telnet " + std::to_string(telnet_port) + " --per-source " +
                          std::to_string(per_source) + " --rate " + std::to_string(rate) +
                          " --max 2000 --log stdout --socket " + socket_path + " --state " + state_path +
                          " --metrics 127.0.0.1:" + std::to_string(metrics_port) + " " + options;
    for (const Host* h : hosts) command += " " + h->name + "=" + h->address;
    const Run made = run(command + " >" + config_path, 10s);
    problem = made.status == 0 ? "" : "haproxy-config: " + made.output;
    if (!problem.empty()) return;
    daemon_ = std::make_unique<Daemon>(std::vector<std::string>{"haproxy", "-db", "-f", config_path}, log_path);
  }

  std::string problem;

  bool running() { return daemon_ && daemon_->running(); }
  pid_t pid() const { return daemon_ ? daemon_->pid() : 0; }
  void stop() {
    if (daemon_) daemon_->stop();
    for (auto& old : old_) old->stop();
  }
  // As systemctl reload does with deploy/balancer/haproxy-reload.conf: the
  // hosts' states saved, a new process for new visitors, the old one left with
  // its own until they end. The problem, if any.
  std::string reload() {
    const Run saved = run(std::string(ZEPMORL_BALANCER_DIR "/balancer-host --socket ") + socket_path +
                          " save-state " + state_path, 10s);
    if (saved.status != 0) return "save-state: " + saved.output;
    const pid_t before = pid();
    old_.push_back(std::move(daemon_));
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{"haproxy", "-db", "-f", config_path, "-sf", std::to_string(before)}, log_path);
    // Once the new process answers on the socket, it is the one that does.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up && running()) {
      if (ask("show info").find("Pid: " + std::to_string(pid()) + "\n") != std::string::npos) return "";
      std::this_thread::sleep_for(20ms);
    }
    return "the new process did not take over: " + log();
  }

  // A command on the runtime socket; its answer.
  std::string ask(const std::string& command) const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", socket_path.c_str());
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      const std::string line = command + "\n";
      [[maybe_unused]] const ssize_t sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      char buffer[8192];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
  }

  // Each server's status ("UP", "DOWN", "DRAIN", "MAINT", "UP 1/2", ...) as "backend/server".
  std::map<std::string, std::string> states() const {
    std::map<std::string, std::string> found;
    std::istringstream lines(ask("show stat"));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream cells(line);
      for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
      if (fields.size() > 17 && fields[0].ends_with("_hosts") && fields[1] != "BACKEND")
        found[fields[0] + "/" + fields[1]] = fields[17];
    }
    return found;
  }
  // Whether a host takes visitors on both backends.
  bool up(const std::string& host) const {
    const auto s = states();
    const auto is_up = [&](const std::string& key) { return s.count(key) && s.at(key).rfind("UP", 0) == 0; };
    return is_up("ssh_hosts/" + host) && is_up("telnet_hosts/" + host);
  }
  bool out(const std::string& host) const {
    const auto s = states();
    const auto is_down = [&](const std::string& key) { return s.count(key) && s.at(key).rfind("DOWN", 0) == 0; };
    return is_down("ssh_hosts/" + host) && is_down("telnet_hosts/" + host);
  }

  // Each visitor's connection: from where, through which frontend, to which host.
  struct Session {
    std::string address, frontend, host;
    int port = 0;
  };
  std::vector<Session> sessions() const {
    std::vector<Session> found;
    std::istringstream lines(ask("show sess"));
    const auto field = [](const std::string& line, const std::string& key) {
      const auto at = line.find(" " + key + "=");
      if (at == std::string::npos) return std::string();
      const auto from = at + key.size() + 2;
      return line.substr(from, line.find(' ', from) - from);
    };
    for (std::string line; std::getline(lines, line);) {
      const std::string src = field(line, "src"), srv = field(line, "srv");
      const auto colon = src.rfind(':');
      if (colon == std::string::npos || src.rfind("unix", 0) == 0) continue;
      found.push_back({src.substr(0, colon), field(line, "fe"), srv, std::atoi(src.c_str() + colon + 1)});
    }
    return found;
  }
  // The hosts that one address's connections through one frontend go to, by name.
  std::multiset<std::string> hosts_of(const std::string& from, const std::string& frontend) const {
    std::multiset<std::string> found;
    for (const Session& s : sessions())
      if (s.address == from && s.frontend == frontend) found.insert(s.host);
    return found;
  }

  std::string log() const {
    std::ifstream file(log_path);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::unique_ptr<Daemon>> old_;  // reloaded away, with the visitors they still carry
};

}  // namespace zepmorl::testing
