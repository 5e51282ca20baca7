// The served show behind the load balancer: N sessions over three hosts (network
// namespaces, deploy/serve-loopback each) through HAProxy with the configuration
// of deploy/balancer, beside N on one host directly; the balancer's own CPU and
// memory per visitor; the time it takes to take a dead host out; the first frame
// through it against direct. Needs root; bounded in sessions and time.
//   zepmorl_balancer_load [--sessions N]
#include <pwd.h>
#include <sys/stat.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "harness/cluster.hpp"
#include "bench/serve_load/load.hpp"

namespace zepmorl::load {
namespace {

using namespace std::chrono_literals;
using testing::Balancer;
using testing::Host;

// The first number in schedstat is the time spent on a CPU, in nanoseconds. A file that cannot be
// read leaves 0, so the process must live through both readings when a caller takes their
// difference.
long long cpu_ns(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = 0;
  schedstat >> ns;
  return ns;
}

// The proportional share of memory: a page used by several processes counts only in part for each.
// The number is in KiB; stoll skips the blanks before it and stops at the unit. No such line gives
// 0.
long long pss_kib(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(file, line);)
    if (line.rfind("Pss:", 0) == 0) return std::stoll(line.substr(4));
  return 0;
}

// A process's own CPU time and that of the children it has reaped, from /proc/PID/stat, in ms.
double cpu_with_children_ms(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(file, line);
  // The second field is the program's name in parentheses, which may itself hold blanks or a ')'.
  // Only the last ')' surely ends it, so the splitting starts behind that one.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // The first field left is the state, the third of the whole line, so field f sits at index f -
  // 3: utime, the 14th, at 11 and cstime, the 17th, at 14.
  if (fields.size() < 15) return 0;
  long long ticks = 0;
  for (int i = 11; i <= 14; ++i) ticks += std::stoll(fields[static_cast<std::size_t>(i)]);  // utime stime cutime cstime
  // At 100 ticks a second, 7 ticks are 70 ms; nothing finer than one tick shows.
  return 1000.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The daemons a host's serve-loopback started: their pids.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  // The kernel lists here the children of one thread, the main one, whose number equals the pid.
  // Grandchildren are not in it, and a file that cannot be read gives an empty list.
  std::ifstream file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  for (pid_t p; file >> p;) found.push_back(p);
  return found;
}

// One line of the report. Protocol, path and sessions together are how main finds a row again. The
// times are in ms and stay 0 when no session completed.
struct Row {
  std::string protocol, path;
  int sessions = 0, completed = 0;
  double first_median = 0, first_p99 = 0, first_worst = 0;
  double balancer_cpu_ms = 0, balancer_kib = 0;  // per visitor, through the balancer only
  // The first reason given by a session that did not complete.
  std::string failure;
};

// The balancer's CPU (its checks meanwhile included) and the most memory it held, per visitor.
Row measure(const std::string& protocol, const std::string& path, int port, const std::string& user, int sessions,
            pid_t balancer) {
  // A pid of 0 means that no balancer stands in between: nothing is sampled and the balancer's
  // figures stay 0.
  const long long cpu_before = balancer ? cpu_ns(balancer) : 0;
  const long long pss_before = balancer ? pss_kib(balancer) : 0;
  long long pss_most = pss_before;
  std::atomic<bool> done{false};
  // The balancer's memory, sampled while the sessions play; its most.
  std::thread sampler([&] {
    while (!done && balancer) {
      pss_most = std::max(pss_most, pss_kib(balancer));
      std::this_thread::sleep_for(250ms);
    }
  });
  const auto results = protocol == "telnet" ? run_telnet(port, sessions, 90s) : run_ssh(port, user, sessions, 90s);
  // The sampler looks at the flag only between its naps, so the join can take some 250 ms more. It
  // must come before pss_most is read below, which the sampler writes without a lock.
  done = true;
  sampler.join();
  Row row;
  row.protocol = protocol;
  row.path = path;
  row.sessions = sessions;
  // Completed sessions only, so when some fail these figures describe fewer visitors than were
  // sent.
  std::vector<double> firsts;
  for (const SessionResult& r : results) {
    if (!r.completed) {
      if (row.failure.empty()) row.failure = r.failure;
      continue;
    }
    ++row.completed;
    firsts.push_back(std::chrono::duration<double, std::milli>(r.first_frame).count());
  }
  std::sort(firsts.begin(), firsts.end());
  if (!firsts.empty()) {
    // Indexes into the sorted times, rounded down: with 150 of them the median is at 75 and the
    // p99 at 148, counted from 0. With 10 the p99 is at 9, the same as the worst.
    row.first_median = firsts[firsts.size() / 2];
    row.first_p99 = firsts[firsts.size() * 99 / 100];
    row.first_worst = firsts.back();
  }
  if (balancer) {
    // Spread over the sessions asked for, not those completed: 300,000,000 ns over 150 sessions
    // are 2 ms each, and a rise of 3,000 KiB is 20 KiB each.
    row.balancer_cpu_ms = static_cast<double>(cpu_ns(balancer) - cpu_before) / 1e6 / sessions;
    row.balancer_kib = static_cast<double>(pss_most - pss_before) / sessions;
  }
  return row;
}

}  // namespace
}  // namespace zepmorl::load

int main(int argc, char** argv) {
  using namespace zepmorl::load;
  using Clock = std::chrono::steady_clock;
  int n = 150;
  // Visitors one a second, as good as alone: the first frame without a crowd.
  const int few = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sessions" && i + 1 < argc) {
      // Kept within 11 and 400; text that is no number reads as 0 and gives 11. Staying above few
      // keeps the two telnet runs apart, because find below tells rows by their session count.
      n = std::max(few + 1, std::min(400, std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr, "usage: %s [--sessions N]\n", argv[0]);
      return 2;
    }
  }
  std::printf("BEHIND THE BALANCER (HAProxy, deploy/balancer: three hosts in network namespaces, or one host directly)\n");
  struct stat root_folder {};
  // What the machine lacks is a reason to skip, not to fail, hence status 0 here and in the next
  // two checks.
  if (geteuid() != 0) {
    std::printf("  skipped: the hosts are network namespaces and their daemons run as root\n");
    return 0;
  }
  // Without the search bit for others on /, an unprivileged account can reach no absolute path.
  if (stat("/", &root_folder) == 0 && (root_folder.st_mode & S_IXOTH) == 0) {
    std::printf("  skipped: the root folder is closed to other users, so the account cannot run the show\n");
    return 0;
  }
  if (access("/usr/sbin/haproxy", X_OK) != 0) {
    std::printf("  skipped: no haproxy (scripts/setup test installs it)\n");
    return 0;
  }
  // The soft limit on open files goes up to the hard one, since hundreds of connections are open
  // at once; processes started later inherit it.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  // A peer that closes early then gives a write error instead of ending the whole benchmark.
  signal(SIGPIPE, SIG_IGN);

  const std::string dir = "/tmp/zepmorl-balancer-load-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string key = dir + "/ssh_host_ed25519_key";
  if (!zepmorl::testing::must("ssh-keygen -q -t ed25519 -N '' -C zepmorl-show -f " + key).empty()) {
    std::printf("  no host key could be made\n");
    return 1;
  }
  std::vector<Row> rows;
  std::vector<double> out_ms;
  double idle_cpu_ms_per_s = 0, checks_host_ms_per_s = 0;
  {
    // The order of declaration matters in this block: on leaving it, early returns included, the
    // balancer goes first, then the hosts and the network last.
    zepmorl::testing::Net net('k', 2);
    if (!net.problem().empty()) {
      std::printf("  the hosts' network could not be made: %s\n", net.problem().c_str());
      return 1;
    }
    const std::string account = "zm33k-" + std::to_string(getpid());
    std::vector<std::unique_ptr<Host>> hosts;
    std::vector<Host*> in_front;
    for (int i = 1; i <= 3; ++i) {
      auto h = std::make_unique<Host>();
      h->name = "h" + std::to_string(i);
      h->address = net.address(10 + i);
      h->ns = net.add(h->name, 10 + i);
      h->start(key, account, n + 20, dir);
      if (!h->ready()) {
        std::printf("  host %s did not start; see %s/host-%s.log\n", h->name.c_str(), dir.c_str(), h->name.c_str());
        return 1;
      }
      // Has to be taken before the move, which empties h. The Host itself stays where it is, so
      // the pointer holds as long as hosts does.
      in_front.push_back(h.get());
      hosts.push_back(std::move(h));
    }
    // Every load visitor comes from 127.0.0.1, so the caps per source are lifted here.
    Balancer balancer("127.0.0.1", in_front, 1000000, 1000000, dir);
    const auto give_up = Clock::now() + 15s;
    while (Clock::now() < give_up && !(balancer.up("h1") && balancer.up("h2") && balancer.up("h3")))
      std::this_thread::sleep_for(50ms);
    // Asked once more because the loop above also ends when its 15 s are over.
    if (!(balancer.up("h1") && balancer.up("h2") && balancer.up("h3"))) {
      std::printf("  the hosts did not come up at the balancer; see %s\n", balancer.log_path.c_str());
      return 1;
    }
    // In the foreground, HAProxy is one process (with threads).
    const pid_t haproxy = balancer.pid();
    // At rest: the balancer's own time, and what its checks cost a host (the shows they start included).
    {
      std::vector<pid_t> daemons = children_of(hosts[0]->daemon->pid());
      double host_before = 0;
      for (pid_t p : daemons) host_before += cpu_with_children_ms(p);
      const long long before = cpu_ns(haproxy);
      std::this_thread::sleep_for(10s);
      // Nanoseconds to ms, then over the 10 s slept: 25,000,000 ns are 25 ms, or 2.5 ms a second.
      idle_cpu_ms_per_s = static_cast<double>(cpu_ns(haproxy) - before) / 1e6 / 10;
      double host_after = 0;
      for (pid_t p : children_of(hosts[0]->daemon->pid())) host_after += cpu_with_children_ms(p);
      // The first host stands for the three.
      checks_host_ms_per_s = (host_after - host_before) / 10;
    }
    const std::string user = account;
    rows.push_back(measure("telnet", "balanced", balancer.telnet_port, user, few, haproxy));
    rows.push_back(measure("telnet", "balanced", balancer.telnet_port, user, n, haproxy));
    rows.push_back(measure("ssh", "balanced", balancer.ssh_port, user, n, haproxy));

    // A host dies (its cable pulled): how long until the balancer has taken it out.
    for (int i = 0; i < 5; ++i) {
      // Five rounds over three hosts: h1, h2, h3, h1, h2.
      const Host& h = *hosts[static_cast<std::size_t>(i % 3)];
      zepmorl::testing::must("ip link set " + h.ns + " down");
      const auto killed = Clock::now();
      while (!balancer.out(h.name) && Clock::now() - killed < 10s) std::this_thread::sleep_for(5ms);
      // A host still in after 10 s is noted as about 10,000 ms, which then misses the goal of 2000
      // ms.
      out_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - killed).count());
      zepmorl::testing::must("ip link set " + h.ns + " up");
      // The next round should begin with this host back in, so its return is waited for, 10 s at
      // the most.
      const auto mended = Clock::now();
      while (!balancer.up(h.name) && Clock::now() - mended < 10s) std::this_thread::sleep_for(20ms);
      // Anywhere in the checks' cycle.
      std::this_thread::sleep_for(std::chrono::milliseconds(137 * (i + 1)));
    }
    balancer.stop();
    for (auto& h : hosts) h->daemon->stop();
  }
  {
    // Started only once the balancer and its hosts have been stopped, so that the two sets of runs
    // do not share the machine.
    zepmorl::testing::Served direct(dir + "/direct-keys", n + 20, 300, dir + "/direct.log", "zm33d-" + std::to_string(getpid()));
    if (!direct.ready()) {
      std::printf("  the direct host did not start; see %s/direct.log\n", dir.c_str());
      return 1;
    }
    rows.push_back(measure("telnet", "direct", direct.telnet_port, direct.account, few, 0));
    rows.push_back(measure("telnet", "direct", direct.telnet_port, direct.account, n, 0));
    rows.push_back(measure("ssh", "direct", direct.ssh_port, direct.account, n, 0));
    direct.stop();
  }
  // Reached only when both halves have run, so the logs named in the messages above are still
  // there after an early return.
  std::filesystem::remove_all(dir);

  // Direct beside through the balancer, each count and protocol.
  const auto find = [&](const std::string& protocol, const std::string& path, int sessions) -> const Row& {
    // Gives a reference into rows, and shown keeps pointers made from it: rows must not grow from
    // here on.
    for (const Row& r : rows)
      if (r.protocol == protocol && r.path == path && r.sessions == sessions) return r;
    return rows.front();
  };
  std::vector<const Row*> shown;
  for (const auto& [protocol, sessions] : std::vector<std::pair<std::string, int>>{{"telnet", few}, {"telnet", n}, {"ssh", n}})
    for (const std::string path : {"direct", "balanced"}) shown.push_back(&find(protocol, path, sessions));
  std::printf("  the N sessions arrive evenly over %lld s and then all play at once; the balancer on 127.0.0.1, the hosts behind a bridge\n",
              static_cast<long long>(arrivals.count()));
  std::printf("  %-8s %-10s %8s %10s %30s %18s %18s\n", "", "", "sessions", "completed", "first frame median/p99/worst",
              "balancer CPU ms/v.", "balancer KiB/v.");
  std::printf("  (the balancer's CPU with its checks meanwhile; its memory at the most while they play, above its own at rest)\n");
  for (const Row* row : shown) {
    const Row& r = *row;
    // The dashes stay for the direct rows, which have no balancer to charge.
    char first[64], cpu[32] = "-", kib[32] = "-";
    std::snprintf(first, sizeof first, "%.1f / %.1f / %.1f ms", r.first_median, r.first_p99, r.first_worst);
    if (r.path == "balanced") {
      std::snprintf(cpu, sizeof cpu, "%.3f", r.balancer_cpu_ms);
      std::snprintf(kib, sizeof kib, "%.1f", r.balancer_kib);
    }
    std::printf("  %-8s %-10s %8d %10d %30s %18s %18s\n", r.protocol.c_str(), r.path.c_str(), r.sessions, r.completed,
                first, cpu, kib);
  }
  // Of five sorted times, index 2 is the median and the last the worst; the goals table reads the
  // last one too.
  std::sort(out_ms.begin(), out_ms.end());
  std::printf("  at rest: the balancer %.2f ms on a CPU a second; its checks cost each host %.1f ms a second\n",
              idle_cpu_ms_per_s, checks_host_ms_per_s);
  std::printf("  a dead host (its cable pulled) out of the balancer after, of 5: median %.0f ms, worst %.0f ms\n",
              out_ms[out_ms.size() / 2], out_ms.back());
  for (const Row& r : rows)
    if (!r.failure.empty())
      std::printf("\nFAILED (balanced): %s %s %d: %d sessions, the first: %s\n", r.protocol.c_str(), r.path.c_str(),
                  r.sessions, r.sessions - r.completed, r.failure.c_str());

  const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf("\nGOALS (balanced)\n  %-44s %-22s %-13s\n", "figure", "measured", "goal");
  const auto line = [&](const std::string& figure, const std::string& measured, const std::string& goal, bool met) {
    std::printf("  %-44s %-22s %-13s %s\n", figure.c_str(), measured.c_str(), goal.c_str(), verdict(met));
  };
  // One buffer for all the figures: line gets a std::string made from it at each call, so it can
  // be filled again afterwards.
  char text[64];
  for (const std::string protocol : {"telnet", "ssh"}) {
    const Row& b = find(protocol, "balanced", n);
    std::snprintf(text, sizeof text, "%d / %d", b.completed, b.sessions);
    line(protocol + ": sessions completed through it at " + std::to_string(n), text, "all", b.completed == b.sessions);
  }
  const Row& b1 = find("telnet", "balanced", few);
  const Row& d1 = find("telnet", "direct", few);
  std::snprintf(text, sizeof text, "%+.1f ms", b1.first_median - d1.first_median);
  line("telnet: first frame median at " + std::to_string(few) + ", through it - direct", text, "< 5 ms",
       b1.first_median - d1.first_median < 5);
  const Row& bn = find("telnet", "balanced", n);
  const Row& dn = find("telnet", "direct", n);
  // Without a direct p99 there is nothing to divide by: 0.00 x is printed and the goal counts as
  // missed.
  std::snprintf(text, sizeof text, "%.2f x", dn.first_p99 > 0 ? bn.first_p99 / dn.first_p99 : 0);
  line("telnet: first frame p99 at " + std::to_string(n) + ", through it / direct", text, "<= 1.5 x",
       dn.first_p99 > 0 && bn.first_p99 / dn.first_p99 <= 1.5);
  // The larger of the telnet and ssh figures at n; the small run is left out. The two maxima are
  // taken apart and may come from different rows.
  double kib = 0, cpu = 0;
  for (const Row& r : rows)
    if (r.path == "balanced" && r.sessions == n) kib = std::max(kib, r.balancer_kib), cpu = std::max(cpu, r.balancer_cpu_ms);
  std::snprintf(text, sizeof text, "%.1f KiB", kib);
  line("the balancer's memory per visitor, worst", text, "< 64 KiB", kib < 64);
  std::snprintf(text, sizeof text, "%.3f ms", cpu);
  line("the balancer's CPU per visitor, worst", text, "< 5 ms", cpu < 5);
  std::snprintf(text, sizeof text, "%.0f ms", out_ms.back());
  line("a dead host out, worst of 5", text, "<= 2000 ms", out_ms.back() <= 2000);
  // A missed goal is only printed and leaves the status at 0; 1 is for a setup that failed.
  return 0;
}
