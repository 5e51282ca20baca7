// The packages under a running systemd: a brand-new Debian (12 or 13, the
// argument) booted once, the three packages installed as an administrator
// installs them, and each way of serving checked as a visitor meets it from this
// host, through the forwarded ports, with the real ssh and telnet clients, the
// screens held against the model. The tests run in order on the one machine:
// the stock way, the daemon's, then removal.

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/show_texts.hpp"
#include "harness/telnet_wire.hpp"
#include "support/pty_screen.hpp"
#include "support/pty_session.hpp"
#include "vm/booted_vm.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono_literals;
using harness::callsign_prompt;
using harness::credit_line;
using harness::name_prompt;
using harness::show_length;
using testing::BootedVm;
using testing::Clock;
using testing::PtySession;
using testing::row_text;
using testing::TelnetWire;
using testing::VtermReplay;

constexpr int ssh_port = 2222, telnet_port = 23;
// The gate's share of one source in the telnet unit and the account's shell.
constexpr int per_source = 8;
constexpr char full_line[] = "the show is full, try again in a minute";
constexpr char stopping_line[] = "The show ends here: the server is stopping.";
// Software emulation is several times slower than the host: the waits for the
// show's first prompt (11 s in) and its end leave room for it.
constexpr auto to_the_prompt = 60s;
constexpr auto to_the_end = show_length + 60s;
const std::string units[] = {"zepmorl-ssh.service",         "zepmorl-telnet.socket",       "zepmorl-telnet@.service",
                             "zepmorl-daemon.service",      "zepmorl-daemon-telnet.socket", "zepmorl-daemon-ssh.socket"};

std::string suite;
BootedVm* vm = nullptr;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A command in the machine that must succeed; its output.
std::string in_vm(const std::string& command, std::chrono::seconds bound = 120s) {
  const testing::Run r = vm->in(command, bound);
  EXPECT_EQ(r.status, 0) << command << ":\n" << r.output;
  return trimmed(r.output);
}

class Machine : public ::testing::Environment {
 public:
  void SetUp() override {
    machine_ = std::make_unique<BootedVm>(suite);
    ASSERT_TRUE(machine_->make_packages()) << machine_->log();
    // As docs/installing.md and docs/serving.md say, as root; dpkg syncs nothing
    // to a disk that is thrown away (a good part of the install, under emulation).
    const std::string install = "DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o Dpkg::Options::=--force-unsafe-io ./" + BootedVm::deb("zepmorl") +
                                " ./" + BootedVm::deb("zepmorl-window") + " ./" + BootedVm::deb("zepmorl-server");
    const auto start = Clock::now();
    // Bounds for a loaded host: software emulation slows with every other job on it.
    const testing::Run booted = machine_->boot(install, 480s, 900s);
    std::cout << "[ measure  ] Debian " << suite << " booted and the packages installed in "
              << std::chrono::duration<double>(Clock::now() - start).count() << " s\n";
    ASSERT_EQ(booted.status, 0) << machine_->log() << "\nthe console's end:\n" << machine_->console_tail();
    ASSERT_TRUE(machine_->running());
    ASSERT_NE(machine_->port(ssh_port), 0);
    ASSERT_NE(machine_->port(telnet_port), 0);
    vm = machine_.get();
  }
  void TearDown() override {
    vm = nullptr;
    if (::testing::UnitTest::GetInstance()->Passed())
      machine_->forget();
    else
      std::cout << "the machine's logs: " << machine_->logs() << "\n";
    machine_.reset();
  }

 private:
  std::unique_ptr<BootedVm> machine_;
};

std::vector<std::string> ssh_command(const std::string& account, std::vector<std::string> extra = {}) {
  std::vector<std::string> command = {"env", "TERM=xterm-direct", "ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
                                      "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes",
                                      "-p", std::to_string(vm->port(ssh_port))};
  command.insert(command.end(), extra.begin(), extra.end());
  command.push_back(account + "@127.0.0.1");
  return command;
}

std::vector<std::string> telnet_command() {
  return {"env", "TERM=xterm-direct", "telnet", "127.0.0.1", std::to_string(vm->port(telnet_port))};
}

bool row_starts(const VtermReplay& t, int row, const std::string& text) { return row_text(t, row).rfind(text, 0) == 0; }
bool at_callsign_prompt(const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }

const Screen& final_screen() {
  static const auto model = testing::play_model(harness::answers);
  return model->last;
}

// The whole show through a client on a pty, its last screen held against the
// model's; a visitor cut off anywhere fails it.
void play_through(const std::vector<std::string>& client) {
  PtySession session({.command = client});
  ASSERT_TRUE(session.wait_until(at_callsign_prompt, to_the_prompt)) << client[2] << ":\n" << session.output();
  session.type("pa3xyz\r");
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_starts(t, 17, name_prompt); }, 20s));
  session.type("Jan\r");
  EXPECT_TRUE(session.wait_until(
      [](const VtermReplay& t) { return testing::shows(t, final_screen(), 25, 80, testing::clock_cell); }, to_the_end));
  EXPECT_TRUE(testing::screen_matches(session.screen(), final_screen(), 25, 80, testing::clock_cell)) << client[2];
  session.type(" ");
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_text(t, 1) == credit_line; }, 20s)) << client[2];
  const auto end = session.wait_exit(20s);
  ASSERT_TRUE(end) << client[2] << " is still running after the show";
  EXPECT_TRUE(end->exited && end->status == 0) << client[2] << ": " << *end;
}

// Both at once: each client on a thread of its own.
void play_both(const std::vector<std::string>& ssh, const std::vector<std::string>& telnet) {
  std::thread over_ssh([&] { play_through(ssh); });
  play_through(telnet);
  over_ssh.join();
}

// The machine's clock, for the journal since then.
std::string vm_now() { return "@" + in_vm("date +%s"); }

// What systemd and the kernel said of the show's units since then: a failed
// unit, or a process the system call filter killed, however the unit ended.
void expect_no_unit_failed(const std::string& since) {
  EXPECT_EQ(in_vm("systemctl list-units --failed --all --no-legend --plain"), "");
  EXPECT_EQ(in_vm("journalctl -b --since " + since + " -o cat --no-pager _PID=1 | "
                  "grep -E 'zepmorl.*(Failed with result|Main process exited, code=(killed|dumped))' || true"),
            "");
  // The audit records of seccomp kills (type 1326) reach the kernel's log when no audit daemon runs.
  EXPECT_EQ(in_vm("journalctl -b --since " + since + " -k -o cat --no-pager | grep -F 'audit: type=1326' || true"), "");
}

std::string listening() { return in_vm("ss -Htln | awk '{print $4}' | sed 's/.*://' | sort -n -u | tr '\\n' ' '"); }

TEST(Install, TheSystemRunsAndOnlyTheShowsSshdListensNew) {
  EXPECT_EQ(in_vm("systemctl is-system-running --wait || true"), "running");
  expect_no_unit_failed("@0");
  EXPECT_EQ(in_vm("systemctl is-enabled zepmorl-ssh.service zepmorl-telnet.socket zepmorl-daemon-telnet.socket "
                  "zepmorl-daemon-ssh.socket | tr '\\n' ' ' || true"),
            "enabled disabled disabled disabled");
  // The administrator's sshd (openssh-server, which the package depends on) and the show's.
  EXPECT_EQ(listening(), "22 2222");
  EXPECT_EQ(in_vm("ss -Htlnp 'sport = :2222' | grep -c '\"zepmorl-sshd\"'"), "2");
}

TEST(StockWay, TheTelnetSocketAndTheShowsSshdPlayTheWholeShowAsTheAccount) {
  const std::string since = vm_now();
  in_vm("systemctl enable --now zepmorl-telnet.socket");
  std::thread watch([] {
    // While both play: every show process runs as the account, none as root.
    const auto give_up = Clock::now() + to_the_prompt;
    std::string users;
    while (Clock::now() < give_up && (users = in_vm("ps -o user= -C zepmorl | sort | tr '\\n' ' ' || true")) != "zepmorl zepmorl")
      std::this_thread::sleep_for(1s);
    EXPECT_EQ(users, "zepmorl zepmorl");
  });
  play_both(ssh_command("zepmorl"), telnet_command());
  watch.join();
  expect_no_unit_failed(since);
  // Nothing went wrong on the way, as sshd and the gate tell it.
  EXPECT_EQ(in_vm("journalctl -b --since " + since + " -o cat --no-pager -u zepmorl-ssh.service -u 'zepmorl-telnet@*' | "
                  "grep -i -E 'error|fatal|fail|denied|refused|missing' || true"),
            "");
}

TEST(StockWay, PastOneSourcesShareAVisitorReadsOneLineAndThePlayingShowsGoOn) {
  const std::string since = vm_now();
  // Every connection from this host reaches the guest from one address, qemu's.
  std::vector<std::unique_ptr<TelnetWire>> held;
  for (int i = 0; i < per_source; ++i) {
    held.push_back(std::make_unique<TelnetWire>(vm->port(telnet_port)));
    held.back()->pump(to_the_prompt, "\x1b[");
    ASSERT_NE(held.back()->text().find("\x1b["), std::string::npos) << "visitor " << i << ": " << held.back()->text();
  }
  TelnetWire refused(vm->port(telnet_port));
  refused.pump(30s);
  EXPECT_TRUE(refused.closed_by_server());
  EXPECT_EQ(refused.text(), std::string(full_line) + "\r\n");
  const testing::Run over_ssh = testing::run(
      "ssh -tt -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BatchMode=yes -p " +
          std::to_string(vm->port(ssh_port)) + " zepmorl@127.0.0.1",
      30s);
  EXPECT_EQ(over_ssh.output, std::string(full_line) + "\r\n");
  for (auto& wire : held) {
    wire->pump(200ms);
    EXPECT_FALSE(wire->closed_by_server()) << "a playing show ended";
  }
  held.clear();
  // The places come back with the sessions' processes.
  const auto give_up = Clock::now() + 30s;
  while (Clock::now() < give_up && in_vm("pgrep -c -u zepmorl || true") != "0") std::this_thread::sleep_for(1s);
  EXPECT_EQ(in_vm("pgrep -c -u zepmorl || true"), "0");
  TelnetWire later(vm->port(telnet_port));
  later.pump(to_the_prompt, callsign_prompt);
  EXPECT_NE(later.text().find(callsign_prompt), std::string::npos) << later.text();
  expect_no_unit_failed(since);
}

TEST(StockWay, TheShowsSshdServesOnWithTheHostsSshdStopped) {
  const std::string since = vm_now();
  in_vm("systemctl stop ssh.service");
  {
    PtySession session({.command = ssh_command("zepmorl")});
    EXPECT_TRUE(session.wait_until(at_callsign_prompt, to_the_prompt)) << session.output();
  }
  in_vm("systemctl start ssh.service");
  EXPECT_EQ(in_vm("systemctl is-active zepmorl-ssh.service"), "active");
  expect_no_unit_failed(since);
}

// The daemon's main process, as systemd knows it.
std::string daemon_pid() { return in_vm("systemctl show -P MainPID zepmorl-daemon.service"); }

TEST(Daemon, ItsSocketsStartItConfinedAndItPlaysTheWholeShow) {
  const std::string since = vm_now();
  in_vm("systemctl disable --now zepmorl-telnet.socket zepmorl-ssh.service");
  in_vm("systemctl enable --now zepmorl-daemon-telnet.socket zepmorl-daemon-ssh.socket");
  EXPECT_EQ(listening(), "22 23 2222");
  // Started by its first visitor, not before.
  EXPECT_EQ(in_vm("systemctl is-active zepmorl-daemon.service || true"), "inactive");
  play_both(ssh_command("visitor"), telnet_command());
  EXPECT_EQ(in_vm("systemctl is-active zepmorl-daemon.service || true"), "active");

  const std::string pid = daemon_pid();
  ASSERT_NE(pid, "0");
  const std::string status = in_vm("cat /proc/" + pid + "/status");
  const auto field = [&](const std::string& name) {
    std::smatch m;
    return std::regex_search(status, m, std::regex("\n" + name + ":\\s*([^\n]*)")) ? m[1].str() : std::string("(none)");
  };
  // A user made for it: in systemd's range for dynamic users, in no file of accounts.
  std::istringstream uids(field("Uid"));
  long uid = -1;
  uids >> uid;
  EXPECT_GE(uid, 61184);
  EXPECT_LE(uid, 65519);
  EXPECT_EQ(in_vm("grep -c ':" + std::to_string(uid) + ":' /etc/passwd || true"), "0");
  for (const char* caps : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) EXPECT_EQ(field(caps), "0000000000000000") << caps;
  EXPECT_EQ(field("NoNewPrivs"), "1");
  EXPECT_EQ(field("Seccomp"), "2");
  EXPECT_NE(in_vm("readlink /proc/" + pid + "/ns/net"), in_vm("readlink /proc/1/ns/net")) << "the host's network";
  // The host key in its state folder is its alone: on disk the dynamic user's, or
  // nobody's where systemd maps the folder into the service (Debian 13).
  const std::string key = in_vm("stat -c '%a %u' /var/lib/private/zepmorl-daemon/ssh_host_ed25519_key");
  EXPECT_TRUE(key == "600 " + std::to_string(uid) || key == "600 65534") << key;
  EXPECT_EQ(in_vm("stat -c '%a %u' /var/lib/private"), "700 0");
  expect_no_unit_failed(since);
}

// Two visitors at the first prompt, one over each socket.
struct TwoVisitors {
  PtySession ssh{{.command = ssh_command("visitor")}};
  PtySession telnet{{.command = telnet_command()}};
  bool at_the_prompt() { return ssh.wait_until(at_callsign_prompt, to_the_prompt) && telnet.wait_until(at_callsign_prompt, to_the_prompt); }
  // Both clients end within the bound.
  void expect_ended(std::chrono::seconds bound) {
    EXPECT_TRUE(ssh.wait_exit(bound)) << "the ssh client is still running";
    EXPECT_TRUE(telnet.wait_exit(bound)) << "the telnet client is still running";
  }
};

TEST(Daemon, ARestartTellsThePlayingVisitorsAndTheNextOneGetsTheShow) {
  const std::string since = vm_now();
  const std::string before = daemon_pid();
  {
    TwoVisitors playing;
    ASSERT_TRUE(playing.at_the_prompt()) << playing.ssh.output() << playing.telnet.output();
    in_vm("systemctl restart zepmorl-daemon.service");
    playing.expect_ended(20s);
    EXPECT_NE(playing.ssh.output().find(stopping_line), std::string::npos) << playing.ssh.output();
    EXPECT_NE(playing.telnet.output().find(stopping_line), std::string::npos) << playing.telnet.output();
  }
  EXPECT_EQ(in_vm("systemctl is-active zepmorl-daemon.service"), "active");
  EXPECT_NE(daemon_pid(), before);
  // A stop leaves the sockets with systemd: the next visitor starts it again.
  {
    TwoVisitors playing;
    ASSERT_TRUE(playing.at_the_prompt());
    in_vm("systemctl stop zepmorl-daemon.service");
    playing.expect_ended(20s);
    EXPECT_NE(playing.telnet.output().find(stopping_line), std::string::npos) << playing.telnet.output();
  }
  EXPECT_EQ(in_vm("systemctl is-active zepmorl-daemon.service || true"), "inactive");
  TwoVisitors next;
  EXPECT_TRUE(next.at_the_prompt()) << next.ssh.output() << next.telnet.output();
  expect_no_unit_failed(since);
}

// The front's children, its worker processes, by number.
std::vector<std::string> workers_of(const std::string& front) {
  std::istringstream listed(in_vm("grep -l -E '^PPid:\\s+" + front +
                                  "$' /proc/[0-9]*/status 2>/dev/null | cut -d/ -f3 | sort -n || true"));
  std::vector<std::string> pids;
  for (std::string pid; listed >> pid;) pids.push_back(pid);
  return pids;
}

bool among(const std::vector<std::string>& pids, const std::string& pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(Daemon, AReloadPlaysTheShowsToTheirEndAndAWorkersCrashEndsOnlyItsOwn) {
  const std::string since = vm_now();
  const std::string front = daemon_pid();
  ASSERT_NE(front, "0");
  const std::string restarts = in_vm("systemctl show -P NRestarts zepmorl-daemon.service");
  const std::vector<std::string> old_workers = workers_of(front);
  ASSERT_GE(old_workers.size(), 2u);
  // Exec'd under the unit's confinement, each worker holds it as the front does.
  for (const std::string& worker : old_workers)
    EXPECT_EQ(in_vm("grep -E '^(NoNewPrivs|Seccomp|CapEff):' /proc/" + worker + "/status | tr -s ' \\t' ' ' | tr '\\n' ' '"),
              "CapEff: 0000000000000000 NoNewPrivs: 1 Seccomp: 2")
        << worker;
  const auto journal = [&since](const std::string& pattern) {
    return in_vm("journalctl -b --since " + since + " -o cat --no-pager -u zepmorl-daemon.service | grep -c -E '" +
                 pattern + "' || true");
  };
  {
    TwoVisitors playing;
    ASSERT_TRUE(playing.at_the_prompt()) << playing.ssh.output() << playing.telnet.output();
    playing.ssh.type(harness::answers_and_key);
    playing.telnet.type(harness::answers_and_key);
    in_vm("systemctl reload zepmorl-daemon.service");
    const auto give_up = Clock::now() + 30s;
    while (journal("reloaded from /usr/libexec/zepmorl-server/zepmorl-daemon in") == "0" && Clock::now() < give_up)
      std::this_thread::sleep_for(200ms);
    ASSERT_EQ(journal("reloaded from /usr/libexec/zepmorl-server/zepmorl-daemon in"), "1");
    // New visitors meet the new workers, one on each: the fewest shows first.
    TwoVisitors next;
    ASSERT_TRUE(next.at_the_prompt()) << next.ssh.output() << next.telnet.output();
    // The shows that played through the reload play to their end.
    for (PtySession* client : {&playing.ssh, &playing.telnet}) {
      EXPECT_TRUE(client->wait_until([](const VtermReplay& t) { return row_text(t, 1) == credit_line; }, to_the_end))
          << client->output();
      const auto end = client->wait_exit(20s);
      ASSERT_TRUE(end);
      EXPECT_TRUE(end->exited && end->status == 0) << *end;
    }
    // The old workers go once their shows have; the front is the same, no restart.
    std::vector<std::string> now_running;
    const auto gone_by = Clock::now() + 20s;
    const auto old_ones_left = [&] {
      now_running = workers_of(front);
      return std::any_of(old_workers.begin(), old_workers.end(),
                         [&](const std::string& pid) { return among(now_running, pid); });
    };
    while (old_ones_left() && Clock::now() < gone_by) std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(old_ones_left());
    EXPECT_EQ(daemon_pid(), front);
    ASSERT_GE(now_running.size(), 2u);
    EXPECT_EQ(journal("^visit .* process=(" + old_workers[0] + "|" + old_workers[1] + ") ended=played$"), "2");

    // A worker's crash ends only its own show: of the two new visitors, one.
    const auto crashed = Clock::now();
    in_vm("kill -SEGV " + now_running.front());
    const auto ended = [](PtySession& client) { return client.wait_exit(50ms).has_value(); };
    const auto either_ended = Clock::now() + 20s;
    while (!ended(next.ssh) && !ended(next.telnet) && Clock::now() < either_ended) {
    }
    // A moment more for the other, were it to end too (their output read meanwhile).
    for (const auto settle = Clock::now() + 2s; Clock::now() < settle;) {
      ended(next.ssh);
      ended(next.telnet);
    }
    const bool ssh_ended = ended(next.ssh), telnet_ended = ended(next.telnet);
    EXPECT_NE(ssh_ended, telnet_ended) << "not one show alone ended with its worker";
    std::vector<std::string> after;
    const auto replaced_by = Clock::now() + 10s;
    do after = workers_of(front);
    while ((after.size() < now_running.size() || among(after, now_running.front())) && Clock::now() < replaced_by);
    EXPECT_EQ(after.size(), now_running.size());
    std::cout << "[ measure  ] " << suite << ": a crashed worker was replaced within "
              << std::chrono::duration<double>(Clock::now() - crashed).count() << " s (the test's own polling in it)\n";
    EXPECT_EQ(journal("worker process " + now_running.front() + " killed by signal 11 .*, 1 shows cut with it"), "1");
    PtySession& playing_on = ssh_ended ? next.telnet : next.ssh;
    playing_on.type(harness::answers_and_key);
    EXPECT_TRUE(playing_on.wait_until([](const VtermReplay& t) { return row_text(t, 1) == credit_line; }, to_the_end));
  }
  EXPECT_EQ(in_vm("systemctl show -P NRestarts zepmorl-daemon.service"), restarts);
  EXPECT_EQ(in_vm("systemctl is-active zepmorl-daemon.service"), "active");
  expect_no_unit_failed(since);
}

TEST(Daemon, ACrashEndsItsShowsAndSystemdStartsItAgain) {
  const std::string since = vm_now();
  const std::string before = daemon_pid();
  ASSERT_NE(before, "0");
  {
    TwoVisitors playing;
    ASSERT_TRUE(playing.at_the_prompt());
    in_vm("systemctl kill --kill-whom=main --signal=SIGSEGV zepmorl-daemon.service");
    playing.expect_ended(20s);
  }
  const auto give_up = Clock::now() + 30s;
  while (Clock::now() < give_up && in_vm("systemctl show -P NRestarts zepmorl-daemon.service") == "0")
    std::this_thread::sleep_for(500ms);
  EXPECT_EQ(in_vm("systemctl show -P NRestarts zepmorl-daemon.service"), "1");
  // Logged as the fault it is.
  EXPECT_EQ(in_vm("journalctl -b --since " + since + " -o cat --no-pager _PID=1 -u zepmorl-daemon.service | "
                  "grep -c -E 'Main process exited, code=(killed|dumped), status=11/SEGV'"),
            "1");
  EXPECT_EQ(in_vm("systemctl is-active zepmorl-daemon.service || true"), "active");
  EXPECT_NE(daemon_pid(), before);
  TwoVisitors next;
  EXPECT_TRUE(next.at_the_prompt()) << next.ssh.output() << next.telnet.output();
}

TEST(Units, SystemdFindsNoFaultAndTheDaemonIsSafe) {
  std::string names;
  for (const auto& unit : units) names += " " + unit;
  const testing::Run verified = vm->in("systemd-analyze verify" + names + " 2>&1");
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(trimmed(verified.output), "");
  for (const char* service : {"zepmorl-daemon.service", "zepmorl-ssh.service", "zepmorl-telnet@x.service"}) {
    const std::string score = in_vm(std::string("systemd-analyze security --no-pager ") + service + " | tail -n 1");
    std::cout << "[ measure  ] " << suite << ": " << score << "\n";
    if (std::string(service) == "zepmorl-daemon.service") {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(score, m, std::regex("level for [^:]*: ([0-9.]+) (\\w+)"))) << score;
      // The figure docs/daemon.md quotes.
      EXPECT_LE(std::stod(m[1].str()), 0.4) << score;
      EXPECT_EQ(m[2].str(), "SAFE");
    }
  }
}

TEST(Package, RemovingStopsEverythingAndPurgingLeavesNothing) {
  const std::string since = vm_now();
  in_vm("DEBIAN_FRONTEND=noninteractive apt-get remove -y -q zepmorl-server >/dev/null", 300s);
  // The administrator's sshd alone.
  EXPECT_EQ(listening(), "22");
  EXPECT_EQ(in_vm("systemctl list-units --all --no-legend --plain 'zepmorl*' | grep -v -E ' (inactive|masked) ' || true"), "");
  in_vm("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q zepmorl-server zepmorl-window zepmorl >/dev/null", 300s);
  EXPECT_EQ(listening(), "22");
  EXPECT_EQ(in_vm("getent passwd zepmorl || true"), "");
  EXPECT_EQ(in_vm("getent group zepmorl || true"), "");
  // (A pattern that its own command line does not match.)
  EXPECT_EQ(in_vm("pgrep -a -f '[z]epmorl' || true"), "");
  // No key, no link, no unit, no file of any of the three, anywhere (but the package files copied in).
  EXPECT_EQ(in_vm("find / -xdev \\( -path /root/files -o -path /var/lib/fresh-vm -o -path /var/cache/apt \\) -prune -o "
                  "-name '*zepmorl*' -print"),
            "");
  EXPECT_EQ(in_vm("ls -A /var/lib/private 2>/dev/null || true"), "");
  expect_no_unit_failed(since);
}

}  // namespace
}  // namespace zepmorl

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2 || (std::string(argv[1]) != "bookworm" && std::string(argv[1]) != "trixie")) {
    std::cerr << "usage: zepmorl_vm_tests bookworm|trixie [gtest options]\n";
    return 2;
  }
  if (geteuid() != 0) {
    std::cerr << "zepmorl_vm_tests: fresh-vm needs root; skipped\n";
    return 77;
  }
  // A release's image, its machine's disk and the packages take some 3 GiB;
  // a host short of room says so rather than failing half-way through an install.
  constexpr unsigned long long room_needed = 6ULL << 30;
  for (const char* folder : {"/var/cache", "/tmp"}) {
    struct statvfs room {};
    if (statvfs(folder, &room) == 0 && static_cast<unsigned long long>(room.f_bavail) * room.f_frsize < room_needed) {
      std::cerr << "zepmorl_vm_tests: skipped: " << folder << " has less than 6 GiB free for the machine's disks\n";
      return 77;
    }
  }
  zepmorl::suite = argv[1];
  ::testing::AddGlobalTestEnvironment(new zepmorl::Machine);
  return RUN_ALL_TESTS();
}
