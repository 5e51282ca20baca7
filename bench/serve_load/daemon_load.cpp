// The second way beside the stock daemons: zepmorl-daemon, every visitor on a
// fiber of one of its few worker processes, under the same load client; its
// figures are of the front and the workers together. Prints what completed, the show's
// length against its pauses, the time to its first frame, and per visitor the
// daemon's CPU time, its PSS and the drop of the machine's MemAvailable while
// all N play; then the goals with met or MISSED. Beside it, under the same load
// client, the byte-replay peer: a visit's bytes as the daemon sent them, replayed
// by a Go server of a goroutine per visitor, the cheapest show server there is.
// Needs no root.
#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/serve_load/daemon_under_load.hpp"
#include "bench/serve_load/load.hpp"
#include "harness/served.hpp"

namespace zepmorl::load {
namespace {

using namespace std::chrono_literals;

long long status_value(pid_t pid, const std::string& key) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  return 0;
}

long long pss_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(file, line);)
    if (line.rfind("Pss:", 0) == 0) return std::stoll(line.substr(4));
  return 0;
}

// User and system time of every thread of the process, ended ones included;
// the system time alone when asked.
double cpu_seconds(pid_t pid, bool kernel_only = false) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(file, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return 0;
  const long long ticks = (kernel_only ? 0 : std::stoll(fields[11])) + std::stoll(fields[12]);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The daemon's processes: its front and the workers it started.
std::vector<pid_t> daemon_processes(pid_t front) {
  std::vector<pid_t> all = {front};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (status_value(pid, "PPid") == front) all.push_back(pid);
  }
  return all;
}

long long daemon_pss(pid_t front) {
  long long sum = 0;
  for (const pid_t pid : daemon_processes(front)) sum += pss_of(pid);
  return sum;
}

double daemon_cpu_seconds(pid_t front, bool kernel_only = false) {
  double sum = 0;
  for (const pid_t pid : daemon_processes(front)) sum += cpu_seconds(pid, kernel_only);
  return sum;
}

// The load client: this process and the ones it forked for the sessions, not the daemon it started.
std::vector<pid_t> client_processes_besides(pid_t daemon) {
  std::vector<pid_t> all = {getpid()};
  for (const pid_t pid : daemon_processes(getpid()))
    if (pid != getpid() && pid != daemon) all.push_back(pid);
  return all;
}

long long client_pss(pid_t daemon) {
  long long sum = 0;
  for (const pid_t pid : client_processes_besides(daemon)) sum += pss_of(pid);
  return sum;
}

long long client_threads(pid_t daemon) {
  long long sum = 0;
  for (const pid_t pid : client_processes_besides(daemon)) sum += status_value(pid, "Threads");
  return sum;
}

long long daemon_threads(pid_t front) {
  long long sum = 0;
  for (const pid_t pid : daemon_processes(front)) sum += status_value(pid, "Threads");
  return sum;
}

}  // namespace

DaemonUnderLoad::DaemonUnderLoad(const std::string& binary, int most, const std::string& replay_script, int processes)
    : telnet_port(testing::free_port()), ssh_port(testing::free_port()) {
  state_ = "/tmp/zepmorl-daemon-load-" + std::to_string(getpid());
  std::filesystem::create_directories(state_);
  const bool peer = !replay_script.empty();
  pid_ = fork();
  if (pid_ == 0) {
    const std::string limit = std::to_string(most + 100);
    const std::string telnet = "127.0.0.1:" + std::to_string(telnet_port), ssh = "127.0.0.1:" + std::to_string(ssh_port),
                      key = state_ + "/key";
    // A line per visit, as a journal would take them, not into the benchmark's figures.
    const int log = open((state_ + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) dup2(log, STDERR_FILENO);
    if (peer) execl(binary.c_str(), binary.c_str(), telnet.c_str(), replay_script.c_str(), static_cast<char*>(nullptr));
    const std::string workers = std::to_string(processes);
    if (processes > 0)
      execl(binary.c_str(), binary.c_str(), "--telnet", telnet.c_str(), "--ssh", ssh.c_str(), "--host-key", key.c_str(),
            "--max-sessions", limit.c_str(), "--per-source", limit.c_str(), "--processes", workers.c_str(),
            static_cast<char*>(nullptr));
    else
      execl(binary.c_str(), binary.c_str(), "--telnet", telnet.c_str(), "--ssh", ssh.c_str(), "--host-key", key.c_str(),
            "--max-sessions", limit.c_str(), "--per-source", limit.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto give_up = Clock::now() + 10s;
  while (!(testing::accepts(telnet_port) && (peer || testing::accepts(ssh_port))) && Clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  // The start-up check's connections come and go before anything is measured.
  std::this_thread::sleep_for(500ms);
}

DaemonUnderLoad::~DaemonUnderLoad() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  std::filesystem::remove_all(state_);
}

bool DaemonUnderLoad::ready() { return testing::accepts(telnet_port); }

DaemonRow DaemonUnderLoad::measure(const std::string& protocol, int sessions, std::chrono::nanoseconds expected,
                                   int sources, int client_processes) {
  DaemonRow row;
  row.protocol = protocol;
  row.sessions = sessions;
  const long long pss_idle = daemon_pss(pid_);
  const long long available_before = meminfo_kib("MemAvailable");
  const long long kernel_stacks_before = meminfo_kib("KernelStack");
  const KernelMemory kernel_before_load = KernelMemory::now();
  const long long client_before = client_pss(pid_);
  const long long client_threads_before = client_threads(pid_);
  const long long daemon_threads_before = daemon_threads(pid_);
  const double cpu_before = daemon_cpu_seconds(pid_), kernel_before = daemon_cpu_seconds(pid_, true);
  std::atomic<int> playing{0};
  // Once all N play (the last has come, the first is not over), the memory of all at once.
  std::thread sampler([&] {
    const auto start = Clock::now();
    while (playing < sessions && Clock::now() < start + arrivals + 2s) std::this_thread::sleep_for(50ms);
    row.playing_at_sample = playing;
    // Per visitor playing then, which is all N unless the host fell behind.
    const double at_once = std::max(1, std::min(sessions, row.playing_at_sample));
    const long long pss = daemon_pss(pid_);
    row.pss_kib = static_cast<double>(pss) / at_once;
    row.pss_marginal_kib = static_cast<double>(pss - pss_idle) / at_once;
    // The load client's own growth is not the daemon's: its memory, and the
    // kernel stacks of its threads (the SSH client has one per session), in
    // the share of the threads that are its own.
    const long long client_growth = client_pss(pid_) - client_before;
    const long long client_threads_grown = std::max(0LL, client_threads(pid_) - client_threads_before);
    const long long threads = std::max(0LL, daemon_threads(pid_) - daemon_threads_before);
    const long long stacks_growth = meminfo_kib("KernelStack") - kernel_stacks_before;
    const long long client_stacks = client_threads_grown + threads > 0
                                        ? stacks_growth * client_threads_grown / (client_threads_grown + threads)
                                        : 0;
    row.available_kib =
        static_cast<double>(available_before - meminfo_kib("MemAvailable") - client_growth - client_stacks) / at_once;
    row.kernel = KernelMemory::now() - kernel_before_load;
    row.client_kib = client_growth;
    for (const pid_t pid : daemon_processes(pid_)) {
      row.most_mappings = std::max(row.most_mappings, mappings_of(pid));
      row.most_descriptors = std::max(row.most_descriptors, descriptors_of(pid));
    }
  });
  // The load client's own CPU: this thread's loop, or the processes it forked and waited for.
  const auto client_cpu = [] {
    rusage thread{}, children{};
    getrusage(RUSAGE_THREAD, &thread);
    getrusage(RUSAGE_CHILDREN, &children);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(thread.ru_utime) + seconds(thread.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
  };
  const double client_cpu_before = client_cpu();
  const auto results = protocol != "ssh" ? run_telnet_in_processes(telnet_port, sessions, 120s, &playing, sources, client_processes)
                                            : run_ssh(ssh_port, "visitor", sessions, 120s, &playing);
  row.client_cpu_ms = (client_cpu() - client_cpu_before) * 1000.0 / sessions;
  sampler.join();
  std::this_thread::sleep_for(1s);
  row.cpu_ms = (daemon_cpu_seconds(pid_) - cpu_before) * 1000.0 / sessions;
  row.kernel_ms = (daemon_cpu_seconds(pid_, true) - kernel_before) * 1000.0 / sessions;
  std::vector<double> firsts, after_terminal, daemon_bytes;
  double worst_error = 0;
  for (const SessionResult& r : results) {
    if (!r.completed) {
      if (row.failure.empty()) row.failure = r.failure;
      continue;
    }
    ++row.completed;
    row.bytes_per_show += static_cast<double>(r.bytes);
    firsts.push_back(std::chrono::duration<double, std::milli>(r.first_frame).count());
    after_terminal.push_back(std::chrono::duration<double, std::milli>(r.first_frame - r.terminal_asked).count());
    daemon_bytes.push_back(std::chrono::duration<double, std::milli>(r.daemon_byte).count());
    const double error = std::chrono::duration<double, std::milli>(r.length - expected).count();
    if (std::abs(error) > std::abs(worst_error)) worst_error = error;
  }
  if (row.completed > 0) row.bytes_per_show /= row.completed;
  std::sort(firsts.begin(), firsts.end());
  if (!firsts.empty()) {
    row.first_median = firsts[firsts.size() / 2];
    row.first_p99 = firsts[firsts.size() * 99 / 100];
    row.first_worst = firsts.back();
    std::sort(after_terminal.begin(), after_terminal.end());
    row.after_terminal_median = after_terminal[after_terminal.size() / 2];
    row.after_terminal_p99 = after_terminal[after_terminal.size() * 99 / 100];
    std::sort(daemon_bytes.begin(), daemon_bytes.end());
    row.daemon_byte_median = daemon_bytes[daemon_bytes.size() / 2];
    row.daemon_byte_p99 = daemon_bytes[daemon_bytes.size() * 99 / 100];
  }
  row.length_error_pct = 100.0 * worst_error / std::chrono::duration<double, std::milli>(expected).count();
  return row;
}

namespace {

// The daemon beside the peer, from the same run, and the goals against it.
void compare_with_peer(const DaemonRow& daemon, const DaemonRow* peer, const std::string& peer_failure,
                       const DaemonRow& ssh, std::size_t own_bytes) {
  const int n = daemon.sessions;
  std::printf("AGAINST THE BYTE-REPLAY PEER (telnet, %d visitors, the same load client)\n", n);
  if (!peer) {
    std::printf("  skipped: %s\n", peer_failure.c_str());
    return;
  }
  const auto pair = [](const char* format, double a, double b) {
    char text[96];
    std::snprintf(text, sizeof text, format, a, b);
    return std::string(text);
  };
  const auto bytes = [&](const DaemonRow& r) {
    return pair("%.0f (%+.1f %%)", r.bytes_per_show, 100.0 * (r.bytes_per_show / static_cast<double>(own_bytes) - 1));
  };
  const auto row = [](const std::string& figure, const std::string& a, const std::string& b) {
    std::printf("  %-48s %-20s %s\n", figure.c_str(), a.c_str(), b.c_str());
  };
  row("per visitor", "daemon", "replay peer");
  row("PSS above idle", pair("%.1f KiB", daemon.pss_marginal_kib, 0), pair("%.1f KiB", peer->pss_marginal_kib, 0));
  row("MemAvailable drop", pair("%.1f KiB", daemon.available_kib, 0), pair("%.1f KiB", peer->available_kib, 0));
  row("CPU", pair("%.2f ms", daemon.cpu_ms, 0), pair("%.2f ms", peer->cpu_ms, 0));
  row("first byte from connect, median / p99", pair("%.2f / %.2f ms", daemon.first_median, daemon.first_p99),
      pair("%.2f / %.2f ms", peer->first_median, peer->first_p99));
  row("first byte from the terminal type, median / p99",
      pair("%.2f / %.2f ms", daemon.after_terminal_median, daemon.after_terminal_p99),
      pair("%.2f / %.2f ms", peer->after_terminal_median, peer->after_terminal_p99));
  row("shows complete", pair("%.0f / %.0f", daemon.completed, n), pair("%.0f / %.0f", peer->completed, n));
  row("show length error", pair("%+.3f %%", daemon.length_error_pct, 0), pair("%+.3f %%", peer->length_error_pct, 0));
  row("bytes per show (the show's own: " + std::to_string(own_bytes) + ")", bytes(daemon), bytes(*peer));
  std::printf("\nGOALS (against the peer)\n  %-56s %-14s %s\n", "figure", "measured", "goal");
  const auto goal = [](const std::string& figure, const std::string& measured, const std::string& wanted, bool met) {
    std::printf("  %-56s %-14s %-20s %s\n", figure.c_str(), measured.c_str(), wanted.c_str(), met ? "met" : "MISSED");
  };
  const std::string at = "telnet at " + std::to_string(n) + ": ";
  goal(at + "PSS above idle / N", pair("%.2f KiB", daemon.pss_marginal_kib, 0), "<= 10 KiB", daemon.pss_marginal_kib <= 10);
  goal(at + "CPU per visitor", pair("%.2f ms", daemon.cpu_ms, 0), pair("<= %.2f ms (peer)", peer->cpu_ms, 0),
       daemon.cpu_ms <= peer->cpu_ms);
  goal(at + "first byte from the terminal type, p99", pair("%.2f ms", daemon.after_terminal_p99, 0), "<= 1 ms",
       daemon.after_terminal_p99 <= 1);
  goal(at + "shows complete", pair("%.0f / %.0f", daemon.completed, n), "all", daemon.completed == n);
  goal(at + "show length error", pair("%.3f %%", std::abs(daemon.length_error_pct), 0), "within 1 %",
       std::abs(daemon.length_error_pct) <= 1);
  const double off = 100.0 * std::abs(daemon.bytes_per_show / static_cast<double>(own_bytes) - 1);
  goal(at + "bytes per show against the show's own", pair("%.2f %%", off, 0), "within 5 %", off <= 5);
  const std::string ssh_at = "ssh at " + std::to_string(ssh.sessions) + ": ";
  goal(ssh_at + "PSS of the daemon / N", pair("%.2f KiB", ssh.pss_kib, 0), "<= 48 KiB", ssh.pss_kib <= 48);
  goal(ssh_at + "CPU per visitor", pair("%.2f ms", ssh.cpu_ms, 0), "<= 2.5 ms", ssh.cpu_ms <= 2.5);
}

// One visit recorded from a daemon of its own, the peer started on its script.
std::string record_for_peer(const std::string& binary, const std::string& script) {
  DaemonUnderLoad daemon(binary, 1);
  if (!daemon.ready()) return "the daemon did not start";
  const std::chrono::nanoseconds last_wait = closing_key_after_name();
  if (last_wait <= std::chrono::nanoseconds{}) return "the show's last wait for a key was not found";
  return record_visit(daemon.telnet_port, last_wait, script);
}

}  // namespace

int measure_daemon_way(const DaemonWay& way) {
  const std::chrono::nanoseconds expected = way.expected;
  // Not "SERVED UNDER LOAD": the README quotes the stock way's paragraph by that heading.
  std::printf("THE DAEMON UNDER LOAD (loopback, zepmorl-daemon: a fiber per visitor, its front and workers together)\n");
  std::vector<std::pair<std::string, int>> runs{{"telnet", way.telnet_small}};
  if (way.telnet_large != way.telnet_small) runs.push_back({"telnet", way.telnet_large});
  runs.push_back({"ssh", way.ssh_sessions});
  if (way.peer_sessions != way.telnet_small && way.peer_sessions != way.telnet_large)
    runs.push_back({"telnet", way.peer_sessions});
  // A daemon of its own for each: a heap grown by the last run would hide what the next one costs.
  std::vector<DaemonRow> rows;
  for (const auto& [protocol, n] : runs) {
    DaemonUnderLoad daemon(way.daemon, n);
    if (!daemon.ready()) {
      std::printf("  the daemon did not start\n");
      return 1;
    }
    rows.push_back(daemon.measure(protocol, n, expected));
  }
  // The peer, on one visit's bytes as the load client's sessions get them.
  std::string peer_failure;
  const std::string script = "/tmp/zepmorl-replay-" + std::to_string(getpid()) + ".script";
  if (way.peer.empty() || access(way.peer.c_str(), X_OK) != 0) peer_failure = "no Go to build it with (Debian package golang-go)";
  else peer_failure = record_for_peer(way.daemon, script);
  if (peer_failure.empty()) {
    DaemonUnderLoad peer(way.peer, way.peer_sessions, script);
    if (peer.ready()) rows.push_back(peer.measure("peer", way.peer_sessions, expected));
    else peer_failure = "the peer did not start";
  }
  std::filesystem::remove(script);
  std::printf("  the N sessions arrive evenly over %lld s, then all play at once; memory taken once all N play, per\n"
              "  visitor playing then; \"above idle\": the daemon's PSS beyond its own before the first visitor;\n"
              "  peer: the byte-replay peer, telnet\n",
              static_cast<long long>(arrivals.count()));
  std::printf("  %-7s %8s %10s %28s %12s %12s %12s %12s %14s %16s\n", "", "sessions", "completed",
              "first byte median/p99/worst", "length err.", "CPU ms/vis.", "of it kernel", "PSS KiB/vis.", "(above idle)",
              "MemAvail. KiB/vis.");
  for (const DaemonRow& r : rows) {
    char first[64];
    std::snprintf(first, sizeof first, "%.1f / %.1f / %.1f ms", r.first_median, r.first_p99, r.first_worst);
    std::printf("  %-7s %8d %10d %28s %+11.3f%% %12.2f %12.2f %12.1f %14.1f %16.1f\n", r.protocol.c_str(), r.sessions,
                r.completed, first, r.length_error_pct, r.cpu_ms, r.kernel_ms, r.pss_kib, r.pss_marginal_kib, r.available_kib);
  }
  for (const DaemonRow& r : rows) {
    if (r.playing_at_sample < r.sessions)
      std::printf("  note: %s %d: only %d played at once when the memory was taken\n", r.protocol.c_str(), r.sessions,
                  r.playing_at_sample);
    if (!r.failure.empty())
      std::printf("\nFAILED (one process): %s %d: %d sessions, the first: %s\n", r.protocol.c_str(), r.sessions,
                  r.sessions - r.completed, r.failure.c_str());
  }
  // The daemon writes a telnet show in this many sends (strace): the enter
  // sequence with the first frame, a frame each, the negotiation's two.
  constexpr int show_writes = 25;
  std::printf("\n");
  measure_send_floor(way.telnet_small, show_writes,
                     static_cast<std::size_t>(rows.front().bytes_per_show / show_writes + 0.5));
  std::printf("GOALS (the daemon)\n  %-44s %-16s %-12s\n", "figure", "measured", "goal");
  const auto line = [](const std::string& figure, double measured, const char* unit, double goal, const char* goal_text) {
    char text[48];
    std::snprintf(text, sizeof text, "%.2f %s", measured, unit);
    std::printf("  %-44s %-16s %-12s %s\n", figure.c_str(), text, goal_text, measured <= goal ? "met" : "MISSED");
  };
  for (const DaemonRow& r : rows) {
    if (r.protocol == "peer") continue;
    const std::string at = r.protocol + " at " + std::to_string(r.sessions) + ": ";
    const bool ssh = r.protocol == "ssh";
    char text[32];
    std::snprintf(text, sizeof text, "%d / %d", r.completed, r.sessions);
    std::printf("  %-44s %-16s %-12s %s\n", (at + "sessions completed").c_str(), text, "all",
                r.completed == r.sessions ? "met" : "MISSED");
    line(at + "show length error", std::abs(r.length_error_pct), "%", 1.0, "<= 1 %");
    line(at + "PSS of the daemon / N", r.pss_kib, "KiB", ssh ? 64 : 32, ssh ? "<= 64 KiB" : "<= 32 KiB");
    line(at + "MemAvailable drop / N", r.available_kib, "KiB", ssh ? 128 : 64, ssh ? "<= 128 KiB" : "<= 64 KiB");
    line(at + "CPU per visitor", r.cpu_ms, "ms", ssh ? 5 : 1, ssh ? "<= 5 ms" : "<= 1 ms");
    if (r.sessions <= 1000) line(at + "first byte, p99", r.first_p99, "ms", ssh ? 20 : 5, ssh ? "<= 20 ms" : "<= 5 ms");
  }
  std::printf("\n");
  const auto telnet_at = [&](const char* protocol, int n) -> const DaemonRow* {
    for (const DaemonRow& r : rows)
      if (r.protocol == protocol && r.sessions == n) return &r;
    return nullptr;
  };
  const auto ssh_row = std::find_if(rows.begin(), rows.end(), [](const DaemonRow& r) { return r.protocol == "ssh"; });
  compare_with_peer(*telnet_at("telnet", way.peer_sessions), telnet_at("peer", way.peer_sessions), peer_failure, *ssh_row,
                    show_own_bytes());
  std::printf("\n");
  measure_crowd(way.daemon, way.crowd, expected);
  return 0;
}

}  // namespace zepmorl::load
