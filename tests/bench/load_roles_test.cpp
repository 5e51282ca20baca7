// The load benchmark's figures per process, named by part: what the processes
// of one visit are called differs between releases, the figures' names may not.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "bench/serve_load/roles.hpp"

namespace zepmorl::load {
namespace {

RoleTotals totals_of(const std::vector<std::pair<const char*, long long>>& processes) {
  RoleTotals totals;
  for (const auto& [name, ns] : processes) {
    totals.cpu(role_of(name)) += ns;
    totals.pss(role_of(name)) += 1024;
  }
  return totals;
}

std::string blank_numbers(const std::string& text) { return std::regex_replace(text, std::regex("[0-9.]+"), "#"); }

TEST(LoadRoles, EachReleasesProcessesOfAVisitCountUnderTheSameParts) {
  const struct {
    const char* release;
    std::vector<std::pair<const char*, long long>> processes;
    long long daemon_ns, wrapper_ns, show_ns, listener_ns;
  } cases[] = {
      // sshd 9.2 re-executes itself per connection under the PAM service's name.
      {"Debian 12, ssh", {{"zepmorl-serve-z", 20'000'000}, {"zepmorl-serve-z", 8'000'000}, {"timeout", 11'000'000},
                          {"zepmorl", 8'000'000}},
       28'000'000, 11'000'000, 8'000'000, 0},
      // OpenSSH 10 runs a visit as sshd-session, which runs sshd-auth until the login.
      {"Debian 13, ssh", {{"sshd-session", 12'000'000}, {"sshd-auth", 1'000'000}, {"timeout", 6'000'000},
                          {"zepmorl", 3'000'000}},
       13'000'000, 6'000'000, 3'000'000, 0},
      // A session sampled before its execs: the shell and the gate are the wrapper's.
      {"ssh, caught starting", {{"zepmorl-session", 1'000'000}, {"perl", 2'000'000}, {"zepmorl-play", 500'000}},
       0, 3'500'000, 0, 0},
      // The gate becomes telnetd; the listener's log filter is the listener's, not a visit's.
      {"telnet", {{"telnetd", 18'000'000}, {"grep", 170'000}, {"timeout", 4'000'000}, {"zepmorl", 7'000'000}},
       18'000'000, 4'000'000, 7'000'000, 170'000},
  };
  std::string first_shape;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    RoleTotals totals = totals_of(c.processes);
    EXPECT_EQ(totals.cpu(Role::daemon), c.daemon_ns);
    EXPECT_EQ(totals.cpu(Role::wrapper), c.wrapper_ns);
    EXPECT_EQ(totals.cpu(Role::show), c.show_ns);
    EXPECT_EQ(totals.cpu(Role::listener), c.listener_ns);
    const std::string text = role_breakdown(totals, 100, 100);
    // Every run of either daemon on either release prints the one shape.
    if (first_shape.empty()) first_shape = blank_numbers(text);
    EXPECT_EQ(blank_numbers(text), first_shape) << text;
  }
}

TEST(LoadRoles, TheBreakdownGivesEachPartPerSession) {
  RoleTotals totals;
  totals.cpu(Role::listener) = 1'010'000'000;
  totals.cpu(Role::daemon) = 18'740'000'000;
  totals.cpu(Role::wrapper) = 4'080'000'000;
  totals.cpu(Role::show) = 7'310'000'000;
  totals.pss(Role::listener) = 4096;  // no visit's: not printed
  totals.pss(Role::daemon) = 512 * 1000;
  totals.pss(Role::wrapper) = 96 * 1000;
  totals.pss(Role::show) = 468 * 1000;
  EXPECT_EQ(role_breakdown(totals, 1000, 1000),
            "CPU ms/session: listener 1.01, daemon 18.74, wrapper 4.08, show 7.31; "
            "PSS MiB/session: daemon 0.500 wrapper 0.094 show 0.457");
  // With no show playing when the memory was taken there is no memory to give per show.
  EXPECT_EQ(role_breakdown(totals, 1000, 0), "CPU ms/session: listener 1.01, daemon 18.74, wrapper 4.08, show 7.31");
}

}  // namespace
}  // namespace zepmorl::load
