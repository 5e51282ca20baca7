// The crowd: zepmorl-daemon at 100,000 telnet visitors at once on loopback,
// the load client's sessions from many sources over 127.0.0.0/8 (one source's
// ports hold some 28,000 connections to one port). What it costs the machine
// beside the daemon's own memory: the kernel's, per visitor. A machine that
// cannot hold it (descriptors, memory, mappings) says why and skips it alone.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bench/serve_load/crowd_shares.hpp"
#include "bench/serve_load/daemon_under_load.hpp"
#include "bench/serve_load/load.hpp"

namespace zepmorl::load {
namespace {

using namespace std::chrono_literals;

// Sessions from one source address: the daemon sees as many per address as a
// busy network's gateway would send, and the ports are far from running out.
constexpr int sessions_per_source = 1000;
// What the machine gives up for each visitor at its peak, the load client's
// sessions and both ends of every connection in: MemAvailable fell by 26-50 KiB
// a visitor at its lowest, over runs at 100,000 (docs/daemon.md); asked for
// with room for the swing of a machine that runs other work meanwhile.
constexpr long long needs_kib_per_visitor = 96;

long long read_number(const char* path) {
  std::ifstream file(path);
  long long value = 0;
  file >> value;
  return value;
}

// Why this machine cannot hold the crowd, or nothing.
std::string cannot_hold(int visitors, const Shares& shares, long long descriptors) {
  const long long max_map_count = read_number("/proc/sys/vm/max_map_count");
  const std::string most = std::to_string(most_processes), limit = std::to_string(descriptors);
  if (shares.workers > most_processes)
    return "more than " + most + " worker processes needed (a descriptor limit of " + limit +
           " a process, vm.max_map_count " + std::to_string(max_map_count) + " for 2 mappings a visitor)";
  if (shares.client_processes > most_processes)
    return "more than " + most + " load processes needed (a descriptor limit of " + limit + " a process)";
  const long long file_max = read_number("/proc/sys/fs/file-max");
  if (file_max > 0 && file_max < 3LL * visitors)
    return "fs.file-max " + std::to_string(file_max) + " is below the " + std::to_string(3LL * visitors) +
           " files open at once";
  const long long available = meminfo_kib("MemAvailable"), needed = needs_kib_per_visitor * visitors;
  if (available < needed)
    return "MemAvailable " + std::to_string(available / 1024) + " MiB is below the " + std::to_string(needed / 1024) +
           " MiB the crowd needs (" + std::to_string(needs_kib_per_visitor) + " KiB a visitor)";
  return {};
}

// MemAvailable's lowest while the crowd plays, polled.
class LowPoint {
 public:
  LowPoint() : thread_([this] {
    while (!stopping_) {
      lowest_ = std::min(lowest_.load(), meminfo_kib("MemAvailable"));
      std::this_thread::sleep_for(100ms);
    }
  }) {}
  ~LowPoint() { stop(); }
  long long stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return lowest_;
  }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<long long> lowest_{meminfo_kib("MemAvailable")};
  std::thread thread_;
};

// What the machine did besides: TCP's counters over the run, its load before it.
struct Machine {
  long long syns_dropped = 0, syns_again = 0, monitor_ns = 0;
  double load_average = 0;
  static Machine now() {
    Machine m;
    m.monitor_ns = memory_monitor_ns();
    m.syns_dropped = tcp_counter("ListenDrops");
    m.syns_again = tcp_counter("TCPSynRetrans");
    std::ifstream("/proc/loadavg") >> m.load_average;
    return m;
  }
};

void print_figures(const DaemonRow& r, int sources, const Shares& shares, double seconds, long long before_kib,
                   long long lowest_kib, const Machine& before, const Machine& after) {
  const double n = std::max(1, std::min(r.sessions, r.playing_at_sample));
  const auto per = [n](long long kib) { return static_cast<double>(kib) / n; };
  const KernelMemory& k = r.kernel;
  // The kernel's part is the connections', open whether or not their shows play yet: two TCP sockets each.
  const double connections = std::max(1.0, static_cast<double>(k.tcp_sockets) / 2);
  const auto per_connection = [connections](long long kib) { return static_cast<double>(kib) / connections; };
  const long long kernel_kib = k.slab_kib + k.buffers_kib + k.page_tables_kib + k.kernel_stacks_kib;
  const auto row = [](const char* figure, const std::string& measured) {
    std::printf("  %-54s %s\n", figure, measured.c_str());
  };
  const auto text = [](const char* format, auto... values) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, format, values...);
    return std::string(buffer);
  };
  std::printf("  the visitors arrive evenly over %lld s, %d from each source, %d load processes, %d worker\n"
              "  processes; memory taken once all play, per visitor playing then; \"above idle\": the daemon's PSS\n"
              "  beyond its own before the first visitor\n",
              static_cast<long long>(arrivals.count()), (r.sessions + sources - 1) / sources, shares.client_processes,
              shares.workers);
  row("shows complete, with the connection screen's answers", text("%d / %d", r.completed, r.sessions));
  row("first byte from connect, median / p99 / worst", text("%.2f / %.2f / %.1f ms", r.first_median, r.first_p99, r.first_worst));
  row("the daemon's first byte, median / p99",
      text("%.2f / %.2f ms", r.daemon_byte_median, r.daemon_byte_p99));
  row("first byte from the terminal type, median / p99", text("%.2f / %.2f ms", r.after_terminal_median, r.after_terminal_p99));
  row("show length error", text("%+.3f %%", r.length_error_pct));
  row("CPU of the daemon per visitor (of it the kernel's)", text("%.2f ms (%.2f ms)", r.cpu_ms, r.kernel_ms));
  row("CPU of the load client per session", text("%.2f ms", r.client_cpu_ms));
  row("PSS of the daemon per visitor (above idle)", text("%.1f KiB (%.1f KiB)", r.pss_kib, r.pss_marginal_kib));
  row("MemAvailable drop per visitor", text("%.1f KiB (the load client's own %.1f KiB left out)", r.available_kib,
                                             per(r.client_kib)));
  row("of it the kernel's, both ends of each connection",
      text("%.1f KiB (%lld TCP sockets more)", per_connection(kernel_kib), k.tcp_sockets));
  row("  slab (of it the TCP sockets and their inodes)",
      text("%.1f KiB (%.1f KiB)", per_connection(k.slab_kib), per_connection(k.socket_slab_kib)));
  row("  TCP's socket buffers, page tables, kernel stacks",
      text("%.2f, %.2f, %.2f KiB", per_connection(k.buffers_kib), per_connection(k.page_tables_kib),
           per_connection(k.kernel_stacks_kib)));
  row("the fullest daemon process: mappings, descriptors",
      text("%lld (vm.max_map_count %lld), %lld", r.most_mappings, read_number("/proc/sys/vm/max_map_count"),
           r.most_descriptors));
  row("SYNs the listener dropped, SYNs sent again",
      text("%lld, %lld", after.syns_dropped - before.syns_dropped, after.syns_again - before.syns_again));
  row("the run; MemAvailable before, at its lowest",
      text("%.0f s; %.1f, %.1f GiB", seconds, static_cast<double>(before_kib) / 1048576.0,
           static_cast<double>(lowest_kib) / 1048576.0));
  row("the machine's load average before the run", text("%.1f (%u CPUs)", before.load_average,
                                                        std::max(1u, std::thread::hardware_concurrency())));
  // Printed as 0 where it does not run.
  row("the kernel's memory monitor (DAMON), ms CPU a second",
      text("%.1f", static_cast<double>(after.monitor_ns - before.monitor_ns) / 1e6 / std::max(1.0, seconds)));
}

}  // namespace

void measure_crowd(const std::string& daemon, int visitors, std::chrono::nanoseconds expected) {
  const int sources = (visitors + sessions_per_source - 1) / sessions_per_source;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const long long descriptors = static_cast<long long>(std::min<rlim_t>(limit.rlim_cur, 1'000'000));
  const Shares shares = shares_for(visitors, descriptors, read_number("/proc/sys/vm/max_map_count"),
                                   static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  std::printf("THE CROWD (telnet, %d visitors at once on loopback, from %d sources over 127.0.0.0/8; zepmorl-daemon)\n",
              visitors, sources);
  // Left out, it still says so: the documents' quote of it then holds to nothing.
  if (visitors == 0) {
    std::printf("  skipped: not asked for (--crowd 0)\n");
    return;
  }
  if (const std::string why = cannot_hold(visitors, shares, descriptors); !why.empty()) {
    std::printf("  skipped: %s\n", why.c_str());
    return;
  }
  const Machine machine_before = Machine::now();
  const auto began = Clock::now();
  const long long available_before = meminfo_kib("MemAvailable");
  DaemonRow row;
  long long lowest = 0;
  {
    LowPoint low_point;
    DaemonUnderLoad server(daemon, visitors, {}, shares.workers);
    if (!server.ready()) {
      std::printf("  the daemon did not start\n");
      return;
    }
    row = server.measure("telnet", visitors, expected, sources, shares.client_processes);
    lowest = low_point.stop();
  }
  print_figures(row, sources, shares, std::chrono::duration<double>(Clock::now() - began).count(), available_before,
                lowest, machine_before, Machine::now());
  if (row.playing_at_sample < row.sessions)
    std::printf("\nNOTE (the crowd): only %d played at once when the memory was taken\n", row.playing_at_sample);
  if (!row.failure.empty())
    std::printf("\nFAILED (the crowd): %d sessions, the first: %s\n", row.sessions - row.completed, row.failure.c_str());
  std::printf("\nGOALS (the crowd)\n  %-44s %-18s %-12s\n", "figure", "measured", "goal");
  char text[48];
  const std::string at = "telnet at " + std::to_string(visitors) + ": ";
  std::snprintf(text, sizeof text, "%d / %d", row.completed, row.sessions);
  std::printf("  %-44s %-18s %-12s %s\n", (at + "shows complete").c_str(), text, "all",
              row.completed == row.sessions ? "met" : "MISSED");
  std::snprintf(text, sizeof text, "%.3f %%", std::abs(row.length_error_pct));
  std::printf("  %-44s %-18s %-12s %s\n", (at + "show length error").c_str(), text, "within 1 %",
              std::abs(row.length_error_pct) <= 1 ? "met" : "MISSED");
}

}  // namespace zepmorl::load
