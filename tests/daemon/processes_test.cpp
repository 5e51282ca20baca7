// zepmorl-daemon's worker processes as an operator meets them: a crash of
// one ends only its own shows and another takes its place at once, the caps
// and the log still right; a reload (SIGHUP) plays every show to its end in
// the old workers while new ones, exec'd from the binary's path as it is
// now, take the new visitors, none refused in between.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon_process.hpp"
#include "daemon/raw_client.hpp"
#include "daemon/visitor_texts.hpp"
#include "harness/served.hpp"
#include "support/pty_screen.hpp"
#include "support/pty_session.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::DaemonProcess;
using testing::RawClient;

const std::string telnet_opening = "\xff\xfd\x18";
constexpr char answers_and_key[] = "pa3xyz\r\nJan\r\n ";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The visitors' ports (theirs, on loopback) of the connections a worker holds.
std::set<int> visitors_of(pid_t worker) {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(worker) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  std::ifstream table("/proc/" + std::to_string(worker) + "/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream words(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (inodes.count(inode)) ports.insert(std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16));
  }
  return ports;
}

int local_port(const RawClient& client) {
  sockaddr_in here{};
  socklen_t size = sizeof here;
  getsockname(client.fd(), reinterpret_cast<sockaddr*>(&here), &size);
  return ntohs(here.sin_port);
}

// The worker holding a visitor's connection, once it has been handed over.
pid_t worker_of(const DaemonProcess& daemon, const RawClient& client, std::chrono::milliseconds wait = 3s) {
  const auto give_up = Clock::now() + wait;
  do {
    for (const pid_t worker : daemon.workers())
      if (visitors_of(worker).count(local_port(client))) return worker;
    std::this_thread::sleep_for(10ms);
  } while (Clock::now() < give_up);
  return 0;
}

std::unique_ptr<RawClient> a_visitor(const DaemonProcess& daemon) {
  auto client = std::make_unique<RawClient>(daemon.telnet_port);
  client->send(RawClient::agree_type_and_size("xterm", 80, 25));
  return client;
}

bool logged(const DaemonProcess& daemon, const std::string& pattern, std::chrono::milliseconds wait = 5s) {
  const std::regex re(pattern);
  const auto give_up = Clock::now() + wait;
  do {
    if (std::regex_search(daemon.log(), re)) return true;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < give_up);
  return false;
}

// Waits until the front's children are n, none of them among before; the new ones.
std::vector<pid_t> new_workers(const DaemonProcess& daemon, const std::vector<pid_t>& before, std::size_t n,
                               std::chrono::milliseconds wait) {
  const auto give_up = Clock::now() + wait;
  for (;;) {
    std::vector<pid_t> fresh;
    for (const pid_t p : daemon.workers())
      if (std::find(before.begin(), before.end(), p) == before.end()) fresh.push_back(p);
    if (fresh.size() >= n || Clock::now() >= give_up) return fresh;
    std::this_thread::sleep_for(2ms);
  }
}

bool alive(pid_t pid) { return testing::process(pid).has_value(); }

TEST(Processes, ACrashEndsOnlyItsOwnShowsAndAnotherWorkerTakesItsPlaceWithinASecond) {
  const int metrics_port = testing::free_port();
  DaemonProcess daemon({"--processes", "3", "--max-sessions", "7", "--per-source", "7", "--grace", "2", "--metrics",
                        "127.0.0.1:" + std::to_string(metrics_port)});
  ASSERT_EQ(daemon.workers().size(), 3u) << daemon.log();
  // The start's probes have gone before the places are counted.
  ASSERT_TRUE(logged(daemon, "protocol=ssh .*ended=left\n") && logged(daemon, "protocol=telnet .*ended=left\n"));
  std::vector<std::unique_ptr<RawClient>> visitors;
  for (int i = 0; i < 6; ++i) visitors.push_back(a_visitor(daemon));
  std::map<pid_t, std::vector<RawClient*>> by_worker;
  for (auto& v : visitors) {
    ASSERT_TRUE(v->read_until(testing::callsign_prompt, 30s)) << daemon.log();
    v->send(answers_and_key);
    by_worker[worker_of(daemon, *v)].push_back(v.get());
  }
  // Spread over all three, the fewest on each first.
  ASSERT_EQ(by_worker.size(), 3u) << daemon.log();
  ASSERT_EQ(by_worker.count(0), 0u);
  const pid_t crashed = by_worker.begin()->first;
  const std::vector<RawClient*> cut = by_worker.begin()->second;
  const std::vector<pid_t> before = daemon.workers();
  const auto killed = Clock::now();
  ASSERT_EQ(kill(crashed, SIGSEGV), 0);
  const std::vector<pid_t> replacement = new_workers(daemon, before, 1, 3s);
  ASSERT_EQ(replacement.size(), 1u) << daemon.log();
  const auto replaced = Clock::now() - killed;
  std::cout << "[ measure  ] a crashed worker's place was taken " << ms(replaced) << " ms after SIGSEGV\n";
  EXPECT_LE(replaced, 1s);
  // Its visitors' connections went with it, and only theirs.
  for (RawClient* v : cut) {
    v->read_until("never said", 3s);
    EXPECT_TRUE(v->closed());
  }
  // Their places are free again, no more: 4 play, so 3 more of the 7 get in and an eighth does not.
  std::vector<std::unique_ptr<RawClient>> later;
  for (int i = 0; i < 3; ++i) {
    later.push_back(a_visitor(daemon));
    EXPECT_TRUE(later.back()->read_until("ZEP MORL", 5s))
        << "visitor " << i << " after the crash\n" << daemon.log();
  }
  RawClient past_the_cap(daemon.telnet_port);
  EXPECT_TRUE(past_the_cap.read_until(testing::full_line, 5s)) << daemon.log();
  // The new worker takes new visitors: it had none, so it took the first.
  EXPECT_EQ(worker_of(daemon, *later.front()), replacement.front());
  // Every other show plays to its end.
  for (auto& v : visitors) {
    if (std::find(cut.begin(), cut.end(), v.get()) != cut.end()) continue;
    EXPECT_TRUE(v->read_until(testing::credit_line, 40s)) << daemon.log();
    v->read_until("never said", 5s);
    EXPECT_TRUE(v->closed());
  }
  const std::string p = std::to_string(crashed);
  // Under AddressSanitizer its own handler takes the fault and exits 1.
  EXPECT_TRUE(logged(daemon, "<3>zepmorl-daemon: worker process " + p +
                                 " (killed by signal 11 \\(Segmentation fault\\)|exited with status 1), 2 shows cut with it\n"))
      << daemon.log();
  // Each visit's line comes as its worker gives its end back, a moment after the connection closes.
  const auto count = [&daemon](const std::string& pattern, long want) {
    const std::regex re(pattern);
    long found = 0;
    const auto give_up = Clock::now() + 5s;
    do {
      const std::string log = daemon.log();
      found = std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator());
      if (found == want) break;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < give_up);
    return found;
  };
  EXPECT_EQ(count("<3>visit .* process=" + p + " ended=fault why=\"its worker process ended\"\n", 2), 2) << daemon.log();
  EXPECT_EQ(count("<6>visit .* protocol=telnet term=xterm .* process=\\d+ ended=played\n", 4), 4) << daemon.log();
  const auto scrape = [&metrics_port] {
    const testing::LoopbackConnection c = testing::connect_loopback(metrics_port);
    const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
    ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string page;
    char buffer[8192];
    for (ssize_t n; (n = recv(c.fd, buffer, sizeof buffer, 0)) > 0;) page.append(buffer, static_cast<std::size_t>(n));
    close(c.fd);
    return page;
  };
  // The three let in after the crash play on; the four others played, two were cut.
  const std::string page = scrape();
  for (const std::string line : {"zepmorl_worker_processes 3\n", "zepmorl_worker_process_faults_total 1\n",
                                 "zepmorl_visitors_playing{protocol=\"telnet\"} 3\n",
                                 "zepmorl_shows_ended_total{protocol=\"telnet\",how=\"played\"} 4\n",
                                 "zepmorl_shows_ended_total{protocol=\"telnet\",how=\"fault\"} 2\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(page.find(line), std::string::npos) << page;
  }
  later.clear();
  EXPECT_EQ(daemon.stop(5s), 0) << daemon.log();
}

TEST(Processes, AReloadPlaysEveryShowToItsEndWhileTheBinaryNowOnDiskTakesTheNewVisitors) {
  const std::string folder = ::testing::TempDir() + "zepmorl-daemon-reload-" + std::to_string(getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // As a package installs it: the daemon runs from a path whose file is replaced under it.
  const std::string binary = folder + "/zepmorl-daemon";
  std::filesystem::copy_file(ZEPMORL_DAEMON_BINARY, binary);
  const auto inode_of = [](const std::string& path) {
    struct stat s {};
    return stat(path.c_str(), &s) == 0 ? s.st_ino : 0;
  };
  const auto old_inode = inode_of(binary);
  DaemonProcess daemon({"--processes", "2", "--grace", "2", "--per-source", "100"}, folder + "/state", binary);
  const std::vector<pid_t> old_workers = daemon.workers();
  ASSERT_EQ(old_workers.size(), 2u) << daemon.log();
  for (const pid_t w : old_workers) EXPECT_EQ(inode_of("/proc/" + std::to_string(w) + "/exe"), old_inode);

  std::vector<std::unique_ptr<RawClient>> playing;
  for (int i = 0; i < 3; ++i) playing.push_back(a_visitor(daemon));
  testing::PtySession ssh({.command = {"env", "TERM=xterm-256color", "ssh", "-F", "/dev/null", "-o",
                                       "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                       "LogLevel=ERROR", "-o", "BatchMode=yes", "-p", std::to_string(daemon.ssh_port),
                                       "visitor@127.0.0.1"}});
  for (auto& v : playing) {
    ASSERT_TRUE(v->read_until(testing::callsign_prompt, 30s)) << daemon.log();
    v->send(answers_and_key);
  }
  ASSERT_TRUE(ssh.wait_until([](const testing::VtermReplay& t) {
    return testing::row_text(t, 16).rfind(testing::callsign_prompt, 0) == 0;
  }, 30s)) << daemon.log();
  ssh.type("pa3xyz\rJan\r ");

  // The upgrade: a new file renamed over the old one's path, as dpkg does.
  std::filesystem::copy_file(ZEPMORL_DAEMON_BINARY, binary + ".new");
  std::filesystem::rename(binary + ".new", binary);
  const auto new_inode = inode_of(binary);
  ASSERT_NE(new_inode, old_inode);
  ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
  const auto reloaded = Clock::now();
  // Visitors keep coming through the reload: every one is let in.
  std::vector<std::unique_ptr<RawClient>> through;
  while (Clock::now() - reloaded < 1500ms) {
    through.push_back(std::make_unique<RawClient>(daemon.telnet_port));
    std::this_thread::sleep_for(25ms);
  }
  for (auto& v : through) EXPECT_TRUE(v->read_until(telnet_opening, 3s)) << v->received() << daemon.log();
  EXPECT_EQ(daemon.log().find(testing::full_line), std::string::npos);
  through.clear();

  const std::vector<pid_t> fresh = new_workers(daemon, old_workers, 2, 5s);
  ASSERT_EQ(fresh.size(), 2u) << daemon.log();
  for (const pid_t w : fresh) EXPECT_EQ(inode_of("/proc/" + std::to_string(w) + "/exe"), new_inode) << w;
  ASSERT_TRUE(logged(daemon, "<5>zepmorl-daemon: reloaded from " + binary + " in \\d+ ms: new visitors go to worker processes"))
      << daemon.log();
  // A new visitor goes to a new worker; the old ones keep their shows.
  auto after = a_visitor(daemon);
  EXPECT_TRUE(after->read_until("ZEP MORL", 5s));
  const pid_t placed = worker_of(daemon, *after);
  EXPECT_NE(std::find(fresh.begin(), fresh.end(), placed), fresh.end()) << placed;
  for (auto& v : playing) {
    const pid_t w = worker_of(daemon, *v, 100ms);
    EXPECT_NE(std::find(old_workers.begin(), old_workers.end(), w), old_workers.end()) << w;
  }
  after.reset();

  // Every show that played through the reload plays to its end, in the old workers, which then go.
  for (auto& v : playing) {
    EXPECT_TRUE(v->read_until(testing::credit_line, 40s)) << daemon.log();
    v->read_until("never said", 5s);
    EXPECT_TRUE(v->closed());
  }
  const auto end = ssh.wait_exit(40s);
  ASSERT_TRUE(end) << daemon.log();
  EXPECT_TRUE(end->exited && end->status == 0) << *end;
  const auto give_up = Clock::now() + 5s;
  while ((alive(old_workers[0]) || alive(old_workers[1])) && Clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  for (const pid_t w : old_workers) EXPECT_FALSE(alive(w)) << "an old worker stayed after its last show";
  EXPECT_EQ(daemon.workers(), fresh);
  const std::string log = daemon.log();
  for (const std::string protocol : {"telnet", "ssh"}) {
    SCOPED_TRACE(protocol);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(log, found, std::regex("<6>visit .* protocol=" + protocol +
                                                        " term=xterm\\S* .* process=(\\d+) ended=played\n")))
        << log;
    EXPECT_NE(std::find(old_workers.begin(), old_workers.end(), std::stoi(found[1])), old_workers.end());
  }
  EXPECT_EQ(log.find("ended=fault"), std::string::npos) << log;
  EXPECT_EQ(log.find("<3>"), std::string::npos) << log;
  EXPECT_EQ(daemon.stop(5s), 0) << daemon.log();
  std::filesystem::remove_all(folder);
}

TEST(Processes, AReloadWhoseNewBinaryCannotStartChangesNothing) {
  const std::string folder = ::testing::TempDir() + "zepmorl-daemon-bad-reload-" + std::to_string(getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string binary = folder + "/zepmorl-daemon";
  std::filesystem::copy_file(ZEPMORL_DAEMON_BINARY, binary);
  DaemonProcess daemon({"--processes", "2", "--grace", "2"}, folder + "/state", binary);
  const std::vector<pid_t> workers = daemon.workers();
  ASSERT_EQ(workers.size(), 2u) << daemon.log();
  auto playing = a_visitor(daemon);
  ASSERT_TRUE(playing->read_until("ZEP MORL", 10s));
  struct Case {
    const char* what;
    std::string contents;  // of the file at the binary's path; none: no file there
    bool present;
  };
  for (const Case& c : {Case{"no file at the path", "", false}, Case{"a file that is no program", "not a program\n", true}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(binary);
    if (c.present) {
      std::ofstream(binary) << c.contents;
      std::filesystem::permissions(binary, std::filesystem::perms::owner_all);
    }
    const std::size_t said = daemon.log().size();
    ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
    ASSERT_TRUE(logged(daemon, "<3>zepmorl-daemon: the reload failed, a new worker process ended before it was "
                               "ready; the running worker processes serve on\n"))
        << daemon.log().substr(said);
    // The workers that served before serve on, and a new visitor gets the show from them.
    EXPECT_EQ(daemon.workers(), workers);
    auto next = a_visitor(daemon);
    EXPECT_TRUE(next->read_until("ZEP MORL", 10s)) << daemon.log().substr(said);
    const pid_t placed = worker_of(daemon, *next);
    EXPECT_NE(std::find(workers.begin(), workers.end(), placed), workers.end()) << placed;
  }
  // The show that played meanwhile goes on.
  EXPECT_TRUE(playing->read_until(testing::callsign_prompt, 30s)) << daemon.log();
  EXPECT_EQ(daemon.stop(5s), 0) << daemon.log();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zepmorl
