// The metrics' exposition: each family once with its HELP and TYPE,
// histograms cumulative with their sum and count, label values escaped, and
// the daemon's whole page as promtool judges it.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/daemon_metrics.hpp"
#include "daemon/metrics.hpp"

namespace zepmorl::daemon {
namespace {

// Checks the metrics as the text a scraper would read: small registries first, then the daemon's
// own page built from visits reported by hand. A visit goes in through admitted, first_byte and
// ended, and comes out as lines looked up in exposition(). No daemon runs here; the last test
// hands its page to promtool through a temporary file.
TEST(Metrics, ExpositionOfEachKind) {
  Registry registry;
  registry.counter("x_total", "Things.", {{"kind", "a"}}).add(3);
  // The same family name with another label value adds a series under the one HELP and TYPE. It is
  // never added to, yet must be printed, at 0.
  registry.counter("x_total", "Things.", {{"kind", "quote\"back\\slash\nline"}});
  // HELP text escapes the backslash but leaves double quotes alone, unlike a label value, which
  // escapes both.
  registry.gauge("y", "Now, \"as it is\" \\ here.").add(-2);
  Histogram& h = registry.histogram("z_seconds", "Times.", {0.1, 1});
  // Buckets are cumulative and their bounds inclusive: 0.05 and 0.1 give 2 at le 0.1, 0.5 makes it
  // 3 at le 1, and 7 is counted only at +Inf, making 4. The sum is 7.65.
  for (const double seconds : {0.05, 0.1, 0.5, 7.0}) h.observe(seconds);
  EXPECT_EQ(registry.exposition(),
            "# HELP x_total Things.\n"
            "# TYPE x_total counter\n"
            "x_total{kind=\"a\"} 3\n"
            "x_total{kind=\"quote\\\"back\\\\slash\\nline\"} 0\n"
            "# HELP y Now, \"as it is\" \\\\ here.\n"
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

// Both mistakes must throw std::invalid_argument at registration, before anything is observed or
// printed.
TEST(Metrics, AFamilyOfTwoTypesAndBoundsOutOfOrderAreRefused) {
  Registry registry;
  registry.counter("x_total", "Things.");
  EXPECT_THROW(registry.gauge("x_total", "Things."), std::invalid_argument);
  EXPECT_THROW(registry.histogram("z_seconds", "Times.", {1, 0.1}), std::invalid_argument);
}

// Each protocol counted apart: the same visits over telnet and over SSH, every
// series of each; the worker processes and the reloads.
TEST(Metrics, TheDaemonsPageCountsEachProtocolApartAndItsWorkers) {
  DaemonMetrics metrics;
  // The visit counts differ, 3 and 2, so a count put under the wrong protocol shows up as a wrong
  // number.
  for (const auto& [protocol, name, visits] : {std::tuple{Protocol::telnet, "telnet", 3}, std::tuple{Protocol::ssh, "ssh", 2}}) {
    for (int i = 0; i < visits; ++i) {
      metrics.admitted(protocol);
      metrics.first_byte(protocol, 0.02);
      VisitRecord played;
      played.protocol = protocol;
      played.ending = Ending::idle;
      played.length = std::chrono::seconds(45);
      played.bytes_sent = 1000;
      // The second argument tells an admitted visit from a refused one. With true the playing
      // gauge goes back down, to 0 after each round here; the refusal below passes false, had no
      // admitted call, and must leave that gauge alone.
      metrics.ended(played, true);
      VisitRecord refused;
      refused.protocol = protocol;
      refused.ending = Ending::refused_full;
      metrics.ended(refused, false);
    }
    const std::string page = metrics.exposition();
    // The brace is left open so that each expected line can either close it or add a further
    // label, such as reason, how or le.
    const std::string of = std::string("{protocol=\"") + name + "\"";
    const std::string count = " " + std::to_string(visits) + "\n";
    for (const std::string& line : {"zepmorl_visitors_playing" + of + "} 0\n",
                                   "zepmorl_visitors_admitted_total" + of + "}" + count,
                                   "zepmorl_visitors_refused_total" + of + ",reason=\"full\"}" + count,
                                   "zepmorl_shows_ended_total" + of + ",how=\"idle\"}" + count,
                                   "zepmorl_sent_bytes_total" + of + "} " + std::to_string(visits * 1000) + "\n",
                                   "zepmorl_first_byte_seconds_bucket" + of + ",le=\"0.025\"}" + count,
                                   "zepmorl_show_seconds_bucket" + of + ",le=\"60\"}" + count}) {
      SCOPED_TRACE(line);
      EXPECT_NE(page.find(line), std::string::npos);
    }
  }
  metrics.worker_started();
  metrics.worker_started();
  // Two starts and one end leave 1 process; the true makes this end count as a fault too.
  metrics.worker_ended(true);
  metrics.reloaded();
  const std::string page = metrics.exposition();
  for (const char* line : {"zepmorl_worker_processes 1\n", "zepmorl_worker_process_faults_total 1\n",
                           "zepmorl_reloads_total 1\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(page.find(line), std::string::npos);
  }
}

// The histograms' buckets, as docs/operating.md gives them for dashboards to use.
TEST(Metrics, TheDaemonsHistogramsHaveTheBucketsTheOperatorsGuideGives) {
  // Nothing has been observed yet, so this also requires every histogram to print its buckets
  // while empty.
  const std::string page = DaemonMetrics().exposition();
  const struct {
    const char* series;
    std::vector<std::string> bounds;
  } cases[] = {
      {"zepmorl_first_byte_seconds_bucket{protocol=\"telnet\",",
       {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}},
      {"zepmorl_first_byte_seconds_bucket{protocol=\"ssh\",",
       {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}},
      {"zepmorl_show_seconds_bucket{protocol=\"telnet\",",
       {"1", "5", "10", "20", "30", "60", "120", "180", "240", "300", "+Inf"}},
      {"zepmorl_show_seconds_bucket{protocol=\"ssh\",",
       {"1", "5", "10", "20", "30", "60", "120", "180", "240", "300", "+Inf"}},
      {"zepmorl_worker_lag_seconds_bucket{",
       {"0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "1", "+Inf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    std::vector<std::string> bounds;
    const std::string start = std::string(c.series) + "le=\"";
    // Collects the le values in page order, each cut at its closing quote. Comparing whole lists
    // then catches a missing, extra or misplaced bound.
    for (std::size_t at = page.find(start); at != std::string::npos; at = page.find(start, at + 1)) {
      const std::size_t from = at + start.size();
      bounds.push_back(page.substr(from, page.find('"', from) - from));
    }
    EXPECT_EQ(bounds, c.bounds);
  }
}

TEST(Metrics, TheDaemonsPageCountsVisitsAndPassesPromtool) {
  DaemonMetrics metrics;
  VisitRecord played;
  played.protocol = Protocol::ssh;
  // 21 seconds lies just past the 20 bound, so le 20 stays at 0 while le 30 counts 1.
  played.length = std::chrono::seconds(21);
  played.bytes_sent = 4000;
  metrics.admitted(Protocol::ssh);
  // Two are admitted and only one ends, which leaves 1 playing.
  metrics.admitted(Protocol::ssh);
  metrics.first_byte(Protocol::ssh, 0.02);
  metrics.ended(played, true);
  VisitRecord refused;
  // The protocol is left at its default, which the expected refusal line shows to be telnet.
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
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << page;
  // Standard error is joined to the output so that promtool's complaints land in said.
  std::FILE* check = popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(check, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, check)) said += buffer;
  const int status = pclose(check);
  // Removed before the assertions below, since a failed ASSERT returns from the test at once.
  std::remove(file.c_str());
  // The shell exits with 127 when it can't find the command, so a missing tool is told apart from
  // a page that promtool rejects.
  ASSERT_NE(WEXITSTATUS(status), 127) << "promtool is missing (Debian package prometheus; scripts/setup test)";
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");  // no lint either
}

}  // namespace
}  // namespace zepmorl::daemon
