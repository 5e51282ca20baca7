// The served show under load: N sessions at once over telnet and over SSH on
// loopback, against deploy/serve-loopback (stock sshd and telnetd), from a load
// client that speaks both protocols itself. Prints what completed, the show's
// length against the pauses it asks for, the time to its first frame, and the
// CPU time and proportional set size of each session's processes (daemon and
// show). Needs root, as the daemons do; bounded in sessions and time.
//   zepmorl_serve_load [--sessions N] [--peer-sessions N] [--crowd N] [--only telnet|ssh|crowd]
//                      [--way stock|daemon|both]
// --peer-sessions N: the daemon and the byte-replay peer side by side at N
// telnet visitors (10,000 unless given, where its goals are set).
// --crowd N: the daemon's crowd, N telnet visitors at once (100,000 unless
// given; 0 leaves it out); --only crowd runs it alone.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/serve_load/kernel_memory.hpp"
#include "bench/serve_load/load.hpp"
#include "bench/serve_load/roles.hpp"
#include "harness/served.hpp"

namespace zepmorl::load {
namespace {

using namespace std::chrono_literals;

struct Proc {
  pid_t pid = 0, ppid = 0;
  std::string name;
  long long cpu_ns = 0;  // time on a CPU
  long long start = 0;  // start time, which tells a reused pid apart
};

std::vector<Proc> all_processes() {
  std::vector<Proc> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string line;
    if (!std::getline(file, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc p;
    p.pid = std::stoi(name);
    p.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 20) continue;
    p.ppid = std::stoi(fields[1]);
    p.start = std::stoll(fields[19]);
    // schedstat counts nanoseconds where stat's user and system times count ticks of 10 ms.
    std::ifstream schedstat(entry.path() / "schedstat");
    schedstat >> p.cpu_ns;
    found.push_back(p);
  }
  return found;
}

std::vector<Proc> descendants(const std::vector<Proc>& all, pid_t root) {
  std::multimap<pid_t, const Proc*> children;
  for (const Proc& p : all) children.emplace(p.ppid, &p);
  std::vector<Proc> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(pid); it != end; ++it) {
      found.push_back(*it->second);
      todo.push_back(it->second->pid);
    }
  }
  return found;
}

long long pss_kib(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(file, line);)
    if (line.rfind("Pss:", 0) == 0) return std::stoll(line.substr(4));
  return 0;
}

// The CPU time of a daemon's per-connection processes, sampled as they come and
// go, and their PSS at one moment while all the sessions play.
class Sampler {
 public:
  Sampler(pid_t daemon, int sessions) : daemon_(daemon), sessions_(sessions) {
    for (const Proc& p : all_processes())
      if (p.pid == daemon) daemon_ticks_before_ = p.cpu_ns;
    thread_ = std::thread([this] { loop(); });
  }
  ~Sampler() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double cpu_seconds() const {
    long long ticks = daemon_ticks_after_ - daemon_ticks_before_;
    for (const auto& [key, t] : ticks_) ticks += t;
    return static_cast<double>(ticks) / 1e9;
  }
  double pss_mib() const { return static_cast<double>(pss_kib_) / 1024.0; }
  // Where the time and the memory go, by each process's part in a visit (a
  // process that exec'd keeps the time of what it ran before).
  std::string breakdown(int sessions) const {
    RoleTotals totals = pss_by_role_;
    totals.cpu(Role::listener) = daemon_ticks_after_ - daemon_ticks_before_;
    for (const auto& [key, t] : ticks_) totals.cpu(role_of(names_.at(key))) += t;
    return role_breakdown(totals, sessions, shows_at_pss_);
  }
  int shows_at_pss() const { return shows_at_pss_; }

 private:
  void loop() {
    const auto started = Clock::now();
    Clock::time_point all_playing{};
    while (!stopping_) {
      const auto all = all_processes();
      int shows = 0;
      for (const Proc& p : descendants(all, daemon_)) {
        auto& t = ticks_[{p.pid, p.start}];
        t = std::max(t, p.cpu_ns);
        names_[{p.pid, p.start}] = p.name;
        shows += role_of(p.name) == Role::show;
      }
      for (const Proc& p : all)
        if (p.pid == daemon_) daemon_ticks_after_ = p.cpu_ns;
      if (shows >= sessions_ && all_playing == Clock::time_point{}) all_playing = Clock::now();
      const bool settled = all_playing != Clock::time_point{} && Clock::now() - all_playing > 2s;
      if (!pss_taken_ && (settled || Clock::now() - started > arrivals + 8s)) {
        pss_taken_ = true;
        for (const Proc& p : descendants(all_processes(), daemon_)) {
          const Role role = role_of(p.name);
          if (role == Role::listener) continue;  // the listener's log filter is no visit's
          const long long kib = pss_kib(p.pid);
          pss_kib_ += kib;
          pss_by_role_.pss(role) += kib;
          shows_at_pss_ += role == Role::show;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  pid_t daemon_;
  int sessions_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::map<std::pair<pid_t, long long>, long long> ticks_;
  std::map<std::pair<pid_t, long long>, std::string> names_;
  RoleTotals pss_by_role_;
  long long daemon_ticks_before_ = 0, daemon_ticks_after_ = 0;
  bool pss_taken_ = false;
  long long pss_kib_ = 0;
  int shows_at_pss_ = 0;
};

struct Row {
  std::string protocol;
  int sessions = 0, completed = 0, shows_at_pss = 0;
  double first_median_ms = 0, first_p99_ms = 0, first_worst_ms = 0, length_error_ms = 0, length_error_pct = 0;
  double cpu_per_session = 0, pss_per_session = 0;
  std::string first_failure;
  std::string breakdown;
  std::string steps;  // over telnet, the way to the first frame
  double monitor_ms_per_s = 0;  // the kernel's memory monitor on a CPU meanwhile
};

// Median and worst of one step over the completed sessions, in ms.
std::string median_worst(std::vector<double> ms) {
  if (ms.empty()) return "-";
  std::sort(ms.begin(), ms.end());
  char text[48];
  std::snprintf(text, sizeof text, "%.1f/%.1f", ms[ms.size() / 2], ms.back());
  return text;
}

Row measure(const std::string& protocol, pid_t daemon, int port, const std::string& user, int sessions,
            std::chrono::nanoseconds expected) {
  Sampler sampler(daemon, sessions);
  const long long monitor_before = memory_monitor_ns();
  const auto began = Clock::now();
  const auto bound = 90s;
  const auto results = protocol == "telnet" ? run_telnet(port, sessions, bound) : run_ssh(port, user, sessions, bound);
  // What a session's processes do after its end (reaped, their last tick) is counted too.
  std::this_thread::sleep_for(1500ms);
  sampler.stop();
  Row row;
  row.monitor_ms_per_s = static_cast<double>(memory_monitor_ns() - monitor_before) / 1e6 /
                         std::chrono::duration<double>(Clock::now() - began).count();
  row.protocol = protocol;
  row.sessions = sessions;
  std::vector<double> firsts, daemon_bytes, terminals;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (const SessionResult& r : results) {
    if (!r.completed) {
      if (row.first_failure.empty()) row.first_failure = r.failure;
      continue;
    }
    ++row.completed;
    firsts.push_back(ms(r.first_frame));
    daemon_bytes.push_back(ms(r.daemon_byte));
    terminals.push_back(ms(r.terminal_asked));
    const double error = std::chrono::duration<double, std::milli>(r.length - expected).count();
    if (std::abs(error) > std::abs(row.length_error_ms)) row.length_error_ms = error;
  }
  std::sort(firsts.begin(), firsts.end());
  if (!firsts.empty()) {
    row.first_median_ms = firsts[firsts.size() / 2];
    row.first_p99_ms = firsts[firsts.size() * 99 / 100];
    row.first_worst_ms = firsts.back();
  }
  row.length_error_pct = 100.0 * row.length_error_ms / std::chrono::duration<double, std::milli>(expected).count();
  row.cpu_per_session = sampler.cpu_seconds() / sessions;
  row.pss_per_session = sampler.shows_at_pss() ? sampler.pss_mib() / sampler.shows_at_pss() : 0;
  row.shows_at_pss = sampler.shows_at_pss();
  row.breakdown = sampler.breakdown(sessions);
  if (protocol == "telnet")
    row.steps = "ms from connect, median/worst: the daemon's first byte " + median_worst(daemon_bytes) +
                ", terminal type asked " + median_worst(terminals) + ", first frame " + median_worst(firsts);
  return row;
}

pid_t child_named(pid_t parent, const std::string& name) {
  for (const Proc& p : all_processes())
    if (p.ppid == parent && p.name == name) return p.pid;
  return 0;
}

}  // namespace
}  // namespace zepmorl::load

int main(int argc, char** argv) {
  using namespace zepmorl::load;
  int largest_telnet = 1000, largest_ssh = 300;
  std::string only, way = "both";
  int daemon_sessions = 0;  // 0: telnet at 1000 and 10,000, SSH at 1000
  int peer_sessions = 10000;  // the daemon beside the byte-replay peer, over telnet
  int crowd = 100000;  // the daemon's crowd, telnet
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sessions" && i + 1 < argc) {
      largest_telnet = largest_ssh = daemon_sessions = std::max(1, std::min(5000, std::atoi(argv[++i])));
    } else if (arg == "--peer-sessions" && i + 1 < argc) {
      // One source address holds some 28,000 connections to one port: 20,000 stays within it.
      peer_sessions = std::max(1, std::min(20000, std::atoi(argv[++i])));
    } else if (arg == "--crowd" && i + 1 < argc) {
      crowd = std::max(0, std::min(200000, std::atoi(argv[++i])));
    } else if (arg == "--way" && i + 1 < argc && std::string("stock daemon both").find(argv[i + 1]) != std::string::npos) {
      way = argv[++i];
    } else if (arg == "--only" && i + 1 < argc &&
               (argv[i + 1] == std::string("telnet") || argv[i + 1] == std::string("ssh") ||
                argv[i + 1] == std::string("crowd"))) {
      only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--sessions N] [--peer-sessions N] [--crowd N] [--only telnet|ssh|crowd]"
                   " [--way stock|daemon|both]\n",
                   argv[0]);
      return 2;
    }
  }
  if (only == "crowd") way = "daemon";  // the crowd is the daemon's alone
  // The one-process way first: it needs no root.
  if (way != "stock") {
    rlimit descriptors{};
    getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = descriptors.rlim_max;
    setrlimit(RLIMIT_NOFILE, &descriptors);
    signal(SIGPIPE, SIG_IGN);
    if (only == "crowd") {
      measure_crowd(ZEPMORL_DAEMON_BINARY, crowd, show_length());
      return 0;
    }
    const int n = daemon_sessions;
    DaemonWay daemon_way{ZEPMORL_DAEMON_BINARY, ZEPMORL_REPLAY_PEER, n ? n : 1000, n ? n : 10000, n ? n : 1000,
                         peer_sessions, crowd, show_length()};
    measure_daemon_way(daemon_way);
    if (way == "daemon") return 0;
    std::printf("\n");
  }
  std::printf("SERVED UNDER LOAD (loopback, deploy/serve-loopback: stock sshd and telnetd)\n");
  if (geteuid() != 0) {
    std::printf("  skipped: the daemons need root\n");
    return 0;
  }
  // As the serve tests: under a root folder closed to other users the account runs nothing.
  struct stat root_folder {};
  if (stat("/", &root_folder) == 0 && (root_folder.st_mode & S_IXOTH) == 0) {
    std::printf("  skipped: the root folder is closed to other users, so the account cannot run the show\n");
    return 0;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  signal(SIGPIPE, SIG_IGN);

  const auto expected = show_length();
  const std::string keys = "/tmp/zepmorl-serve-load-keys-" + std::to_string(getpid());
  const std::string log = "/tmp/zepmorl-serve-load-" + std::to_string(getpid()) + ".log";
  const auto counts = [&](int largest) {
    std::vector<int> n{1, 100, largest};
    std::sort(n.begin(), n.end());
    n.erase(std::unique(n.begin(), n.end()), n.end());
    return n;
  };
  const int most = std::max({100, largest_telnet, largest_ssh});
  zepmorl::testing::Served served(keys, most + 20, 300, log, "zepmorl-bench");
  if (!served.ready()) {
    std::printf("  the daemons did not start; see %s\n", log.c_str());
    return 1;
  }
  // sshd runs under its PAM service's name, zepmorl-serve-ACCOUNT (a process's name is 15 bytes at most).
  const pid_t sshd = child_named(served.pid(), ("zepmorl-serve-" + served.account).substr(0, 15));
  const pid_t telnet = child_named(served.pid(), "systemd-socket-");

  std::vector<Row> rows;
  if (only != "ssh")
    for (int n : counts(largest_telnet)) rows.push_back(measure("telnet", telnet, served.telnet_port, served.account, n, expected));
  if (only != "telnet")
    for (int n : counts(largest_ssh)) rows.push_back(measure("ssh", sshd, served.ssh_port, served.account, n, expected));
  served.stop();
  std::filesystem::remove_all(keys);

  std::printf("  the show's pauses: %.3f s; %d CPUs; the N sessions arrive evenly over %lld s, then all play at once\n",
              std::chrono::duration<double>(expected).count(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)),
              static_cast<long long>(arrivals.count()));
  std::printf("  %-8s %8s %10s %30s %22s %14s %14s\n", "", "sessions", "completed", "first frame median/p99/worst",
              "show length error", "CPU s/session", "PSS MiB/sess.");
  for (const Row& r : rows) {
    char first[64], error[64];
    std::snprintf(first, sizeof first, "%.1f / %.1f / %.1f ms", r.first_median_ms, r.first_p99_ms, r.first_worst_ms);
    std::snprintf(error, sizeof error, "%+.1f ms (%+.3f %%)", r.length_error_ms, r.length_error_pct);
    std::printf("  %-8s %8d %10d %30s %22s %14.4f %14.3f\n", r.protocol.c_str(), r.sessions, r.completed, first, error,
                r.cpu_per_session, r.pss_per_session);
  }
  std::printf("  where it goes, at the largest N of each:\n");
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (i + 1 == rows.size() || rows[i + 1].protocol != rows[i].protocol)
      std::printf("    %s %d: %s\n", rows[i].protocol.c_str(), rows[i].sessions, rows[i].breakdown.c_str());
  for (const Row& r : rows)
    if (!r.steps.empty()) std::printf("    %s %d: %s\n", r.protocol.c_str(), r.sessions, r.steps.c_str());
  // Where the host runs it, its walks over a page hold that file's mapping
  // lock, which a process starting or ending (fork, exec, exit) waits for:
  // the slowest first frames. Printed as 0 where it does not run.
  std::printf("    the kernel's memory monitor (DAMON), ms on a CPU a second:");
  for (const Row& r : rows) std::printf(" %s %d: %.1f;", r.protocol.c_str(), r.sessions, r.monitor_ms_per_s);
  std::printf("\n");
  // Apart from the table, so that the table keeps one shape from run to run.
  for (const Row& r : rows)
    if (!r.first_failure.empty())
      std::printf("\nFAILED (served): %s %d: %d sessions, the first: %s\n", r.protocol.c_str(), r.sessions,
                  r.sessions - r.completed, r.first_failure.c_str());

  const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf("\nGOALS (served)\n  %-40s %-22s %-13s\n", "figure", "measured", "goal");
  const auto line = [&](const std::string& figure, const std::string& measured, const std::string& goal, bool met) {
    std::printf("  %-40s %-22s %-13s %s\n", figure.c_str(), measured.c_str(), goal.c_str(), verdict(met));
  };
  for (const std::string protocol : {"telnet", "ssh"}) {
    std::vector<const Row*> mine;
    for (const Row& r : rows)
      if (r.protocol == protocol) mine.push_back(&r);
    if (mine.empty()) continue;
    const Row& one = *mine.front();
    const Row& big = *mine.back();
    char text[64];
    std::snprintf(text, sizeof text, "%d / %d", big.completed, big.sessions);
    line(protocol + ": sessions completed at " + std::to_string(big.sessions), text, "all", big.completed == big.sessions);
    double worst = 0;
    for (const Row* r : mine) worst = std::max(worst, std::abs(r->length_error_pct));
    std::snprintf(text, sizeof text, "%.3f %%", worst);
    line(protocol + ": show length error, every N", text, "within 1 %", worst <= 1.0);
    // 99 of 100 visitors: the very worst of a thousand waits on whatever else the host does then (see above).
    const double ratio = one.first_p99_ms > 0 ? big.first_p99_ms / one.first_p99_ms : 0;
    std::snprintf(text, sizeof text, "%.2f x (%.1f ms)", ratio, big.first_p99_ms);
    line(protocol + ": first frame, p99 at " + std::to_string(big.sessions) + " / at 1", text, "<= 2 x", ratio <= 2.0);
    const double pss_goal = protocol == "telnet" ? 1.0 : 3.0;
    std::snprintf(text, sizeof text, "%.3f MiB", big.pss_per_session);
    line(protocol + ": PSS per session at " + std::to_string(big.sessions), text,
         "< " + std::to_string(static_cast<int>(pss_goal)) + " MiB", big.pss_per_session < pss_goal);
    double cpu = 0;
    for (const Row* r : mine) cpu = std::max(cpu, r->cpu_per_session);
    std::snprintf(text, sizeof text, "%.4f s", cpu);
    line(protocol + ": CPU per session, worst N", text, "< 0.05 s", cpu < 0.05);
  }
  return 0;
}
