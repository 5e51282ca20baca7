// The metrics' exposition: each family once with its HELP and TYPE,
// histograms cumulative with their sum and count, label values escaped, and
// the daemon's whole page as promtool judges it.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "daemon/daemon_metrics.hpp"
#include "daemon/metrics.hpp"

namespace zepmorl::daemon {
namespace {

TEST(Metrics, ExpositionOfEachKind) {
  Registry registry;
  registry.counter("x_total", "Things.", {{"kind", "a"}}).add(3);
  registry.counter("x_total", "Things.", {{"kind", "quote\"back\\slash\nline"}});
  registry.gauge("y", "Now.").add(-2);
  Histogram& h = registry.histogram("z_seconds", "Times.", {0.1, 1});
  for (const double seconds : {0.05, 0.1, 0.5, 7.0}) h.observe(seconds);
  EXPECT_EQ(registry.exposition(),
            "# HELP x_total Things.\n"
            "# TYPE x_total counter\n"
            "x_total{kind=\"a\"} 3\n"
            "x_total{kind=\"quote\\\"back\\\\slash\\nline\"} 0\n"
            "# HELP y Now.\n"
            "# TYPE y gauge\n"
            "y -2\n"
            "# HELP z_seconds Times.\n"
            "# TYPE z_seconds histogram\n"
            "z_seconds_bucket{le=\"0.1\"} 2\n"
            "z_seconds_bucket{le=\"1\"} 3\n"
            "z_seconds_bucket{le=\"+Inf\"} 4\n"
            "z_seconds_sum 7.650000\n"
            "z_seconds_count 4\n");
}

TEST(Metrics, TheDaemonsPageCountsVisitsAndPassesPromtool) {
  DaemonMetrics metrics;
  VisitRecord played;
  played.protocol = Protocol::ssh;
  played.length = std::chrono::seconds(21);
  played.bytes_sent = 4000;
  metrics.admitted(Protocol::ssh);
  metrics.admitted(Protocol::ssh);
  metrics.first_byte(Protocol::ssh, 0.02);
  metrics.ended(played, true);
  VisitRecord refused;
  refused.ending = Ending::refused_source;
  metrics.ended(refused, false);
  metrics.worker_lag(0.0003);
  const std::string page = metrics.exposition();
  for (const char* line : {"zepmorl_visitors_playing{protocol=\"ssh\"} 1\n",
                           "zepmorl_visitors_playing{protocol=\"telnet\"} 0\n",
                           "zepmorl_visitors_admitted_total{protocol=\"ssh\"} 2\n",
                           "zepmorl_visitors_refused_total{protocol=\"telnet\",reason=\"source\"} 1\n",
                           "zepmorl_shows_ended_total{protocol=\"ssh\",how=\"played\"} 1\n",
                           "zepmorl_sent_bytes_total{protocol=\"ssh\"} 4000\n",
                           "zepmorl_first_byte_seconds_bucket{protocol=\"ssh\",le=\"0.025\"} 1\n",
                           "zepmorl_show_seconds_bucket{protocol=\"ssh\",le=\"20\"} 0\n",
                           "zepmorl_show_seconds_bucket{protocol=\"ssh\",le=\"30\"} 1\n",
                           "zepmorl_worker_lag_seconds_count 1\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(page.find(line), std::string::npos);
  }

  const std::string file = ::testing::TempDir() + "zepmorl-metrics-" + std::to_string(::getpid());
  std::ofstream(file) << page;
  std::FILE* check = popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(check, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, check)) said += buffer;
  const int status = pclose(check);
  std::remove(file.c_str());
  ASSERT_NE(WEXITSTATUS(status), 127) << "promtool is missing (Debian package prometheus; scripts/setup test)";
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");  // no lint either
}

}  // namespace
}  // namespace zepmorl::daemon
