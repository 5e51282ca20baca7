// The show served by three hosts behind HAProxy (deploy/balancer), each host a
// network namespace serving it as a real host does, visitors coming from
// namespaces of their own: the whole show through the real ssh and telnet
// clients, the spread, a host that dies or stops playing the show, draining, a
// host added, a flood from one address. Needs root.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness/cluster.hpp"
#include "harness/telnet_wire.hpp"
#include "support/pty_screen.hpp"
#include "support/pty_session.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono_literals;
using testing::Balancer;
using testing::Clock;
using testing::Host;
using testing::PtySession;
using testing::row_text;
using testing::TelnetWire;
using testing::VtermReplay;

constexpr char callsign_prompt[] = "ZEPMORL.CFG is Damaged! Please Enter Your Callsign:";
constexpr char name_prompt[] = "ZEPMORL.USR is Damaged! Please Enter Your Name:";
constexpr char credit_line[] = "ZEP MORL simulatie, geschreven door QF2KLR te Hoxdam";
constexpr auto show_length = 21060ms;
constexpr int per_source = 8;
constexpr int rate = 30;
// The most the balancer may take to see a host gone, and to cut off its visitors then;
// one whose ports stay open while its daemons hang takes the check's wait for the show twice.
constexpr auto out_bound = 2s;
constexpr auto hung_out_bound = 3s;

struct World {
  testing::Net net{'t', 1};
  std::string dir, account, shared_key, known_hosts;
  std::vector<std::unique_ptr<Host>> hosts;
  std::unique_ptr<Balancer> balancer;
  std::string c1, c2, c3, c4;  // visitors' namespaces: one address each; c4 only for the burst
};
World* world = nullptr;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Host& host_named(const std::string& name) {
  for (auto& h : world->hosts)
    if (h->name == name) return *h;
  throw std::runtime_error("no host " + name);
}

std::unique_ptr<Host> make_host(const std::string& name, int number) {
  auto h = std::make_unique<Host>();
  h->name = name;
  h->address = world->net.address(10 + number);
  h->ns = world->net.add(name, 10 + number);
  h->start(world->shared_key, world->account, 40, world->dir);
  return h;
}

std::vector<std::string> ssh_via(const std::string& ns) {
  return {"nsenter", "--net=/run/netns/" + ns, "env", "TERM=xterm-direct", "ssh", "-F", "/dev/null",
          "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + world->known_hosts,
          "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", "-p", std::to_string(world->balancer->ssh_port),
          world->account + "@" + world->balancer->address};
}

std::vector<std::string> telnet_via(const std::string& ns) {
  return {"nsenter", "--net=/run/netns/" + ns, "env", "TERM=xterm-direct", "telnet", world->balancer->address,
          std::to_string(world->balancer->telnet_port)};
}

// A visitor of our own on the balancer's telnet port, from a namespace; its port there.
std::unique_ptr<TelnetWire> visit(const std::string& ns, int* port = nullptr) {
  const int fd = testing::connect_from(ns, world->balancer->address, world->balancer->telnet_port);
  if (port) *port = fd >= 0 ? testing::local_port(fd) : 0;
  return std::make_unique<TelnetWire>(fd, fd >= 0);
}

bool row_starts(const VtermReplay& t, int row, const std::string& text) { return row_text(t, row).rfind(text, 0) == 0; }

const Screen& final_screen() {
  static const auto model = testing::play_model("pa3xyz\rJan\r");
  return model->last;
}

bool screen_holds(const VtermReplay& t, const std::string& text) {
  for (int row = 1; row <= 25; ++row)
    if (row_text(t, row).find(text) != std::string::npos) return true;
  return false;
}

bool every_host_up() {
  for (const auto& [server, state] : world->balancer->states())
    if (state != "UP") return false;
  return true;
}

// The balancer's lines that say a host went out or came back.
std::string host_changes() {
  std::istringstream lines(world->balancer->log());
  std::string found;
  for (std::string line; std::getline(lines, line);)
    if (line.find(" is DOWN") != std::string::npos || line.find(" is UP") != std::string::npos) found += line + "\n";
  return found;
}

// The whole show through a stock client, its screens held against the model's.
void play_through(std::vector<std::string> client) {
  PtySession session({.command = std::move(client)});
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }, 20s))
      << session.output();
  session.type("pa3xyz\r");
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_starts(t, 17, name_prompt); }, 10s));
  session.type("Jan\r");
  EXPECT_TRUE(session.wait_until(
      [](const VtermReplay& t) { return testing::shows(t, final_screen(), 25, 80, testing::clock_cell); },
      show_length + 30s));
  EXPECT_TRUE(testing::screen_matches(session.screen(), final_screen(), 25, 80, testing::clock_cell));
  EXPECT_TRUE(screen_holds(session.screen(), "Hoi Jan,"));
  EXPECT_TRUE(screen_holds(session.screen(), "PA3XYZ"));
  session.type(" ");
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_text(t, 1) == credit_line; }, 10s))
      << "row 1: " << row_text(session.screen(), 1) << "\nhosts went out or came back:\n" << host_changes();
  const auto end = session.wait_exit(10s);
  ASSERT_TRUE(end) << "the client is still running after the show";
  EXPECT_TRUE(end->exited && end->status == 0) << *end;
}

// Until the balancer's log holds a line matching the pattern, up to a bound.
bool logged(const std::string& pattern, Clock::duration bound = 5s) {
  const std::regex wanted(pattern);
  for (const auto give_up = Clock::now() + bound; Clock::now() < give_up; std::this_thread::sleep_for(50ms))
    if (std::regex_search(world->balancer->log(), wanted)) return true;
  return false;
}

std::string escaped(std::string text) {
  for (std::size_t at = 0; (at = text.find('.', at)) != std::string::npos; at += 2) text.insert(at, "\\");
  return text;
}

// Until the balancer holds no visitor's connection any more (the last test's
// closes may reach it just after a new test's first connects, and count
// against the cap per address) and every host passes its checks again (one
// the last test took out, or a check that ran late on a loaded machine), up to
// a bound.
void settle() {
  for (const auto give_up = Clock::now() + 10s; Clock::now() < give_up; std::this_thread::sleep_for(20ms))
    if (world->balancer->sessions().empty() && every_host_up()) return;
  ADD_FAILURE() << (world->balancer->sessions().empty() ? "a host is not up: " : "the balancer still holds connections of earlier visitors; ")
                << "hosts went out or came back:\n" << host_changes();
}

TEST(Balancer, SshAndTelnetPlayTheWholeShowThroughItAndItLogsTheVisitor) {
  const std::string visitor = escaped(world->net.address(21)) + ":[0-9]+ \\[[^\\]]+\\] ";
  play_through(ssh_via(world->c1));
  EXPECT_TRUE(logged(visitor + "ssh ssh_hosts/h[123] ")) << world->balancer->log();
  play_through(telnet_via(world->c1));
  EXPECT_TRUE(logged(visitor + "telnet telnet_hosts/h[123] ")) << world->balancer->log();
}

TEST(Balancer, EveryHostShowsTheOneHostKey) {
  settle();
  // ssh accepts only the key it was given, so a host with a key of its own would fail here.
  std::vector<std::unique_ptr<PtySession>> visitors;
  for (int i = 0; i < 3; ++i) {
    visitors.push_back(std::make_unique<PtySession>(testing::SessionOptions{.command = ssh_via(world->c1)}));
    ASSERT_TRUE(visitors.back()->wait_until([](const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }, 20s))
        << visitors.back()->output();
  }
  EXPECT_EQ(world->balancer->hosts_of(world->net.address(21), "ssh"), (std::multiset<std::string>{"h1", "h2", "h3"}))
      << "three visitors at once, one on each host";
}

// Our visitors, read in turn so that every show goes on.
struct Crowd {
  std::vector<std::unique_ptr<TelnetWire>> wires;
  std::vector<int> ports, answered;

  void add(const std::string& ns) {
    int port = 0;
    wires.push_back(visit(ns, &port));
    ports.push_back(port);
    answered.push_back(0);
  }
  // Reads every open wire once, answering the prompts as they come.
  void pump() {
    for (std::size_t i = 0; i < wires.size(); ++i) {
      TelnetWire& w = *wires[i];
      if (w.closed_by_server()) continue;
      w.pump(2ms);
      if (answered[i] == 0 && w.text().find("Please Enter Your Callsign:") != std::string::npos)
        w.send("pa3xyz\r"), answered[i] = 1;
      if (answered[i] == 1 && w.text().find("Please Enter Your Name:") != std::string::npos)
        w.send("Jan\r"), answered[i] = 2;
    }
  }
  bool until(const std::function<bool()>& done, Clock::duration bound) {
    for (const auto give_up = Clock::now() + bound; Clock::now() < give_up;) {
      pump();
      if (done()) return true;
    }
    return done();
  }
  bool all_answered() const {
    return std::all_of(answered.begin(), answered.end(), [](int a) { return a == 2; });
  }
  // How far each visitor came, for a failure's message.
  std::string state() const {
    std::string text;
    const auto on = hosts();
    for (std::size_t i = 0; i < wires.size(); ++i)
      text += "\n  visitor " + std::to_string(i) + " (port " + std::to_string(ports[i]) + ", host '" + on[i] +
              "'): " + std::to_string(answered[i]) + " prompts answered, " + std::to_string(wires[i]->text().size()) +
              " bytes" + (wires[i]->closed_by_server() ? ", closed" : "") + (wires[i]->connected() ? "" : ", not connected");
    return text;
  }
  // Where each wire's connection goes, by the balancer's sessions.
  std::vector<std::string> hosts() const {
    std::map<int, std::string> by_port;
    for (const auto& s : world->balancer->sessions())
      if (s.frontend == "telnet") by_port[s.port] = s.host;
    std::vector<std::string> found;
    for (int port : ports) found.push_back(by_port.count(port) ? by_port[port] : "");
    return found;
  }
};

bool connection_screen(const TelnetWire& w) {
  return w.text().find("Hoi Jan,") != std::string::npos && w.text().find("PA3XYZ") != std::string::npos;
}

TEST(Balancer, SessionsSpreadAndAKilledHostsVisitorsAreCutOffWhileTheOthersPlayOn) {
  settle();
  Crowd crowd;
  for (int i = 0; i < 6; ++i) crowd.add(world->c1);
  ASSERT_TRUE(crowd.until([&] { return crowd.all_answered(); }, 20s))
      << "the visitors did not get the prompts:" << crowd.state() << "\nthe balancer's log:\n" << world->balancer->log();
  const auto hosts = crowd.hosts();
  std::map<std::string, int> per_host;
  for (const auto& h : hosts) ++per_host[h];
  EXPECT_EQ(per_host, (std::map<std::string, int>{{"h1", 2}, {"h2", 2}, {"h3", 2}}))
      << "hosts went out or came back:\n" << host_changes();
  // And three over SSH, one on each host.
  std::vector<std::unique_ptr<PtySession>> ssh;
  for (int i = 0; i < 3; ++i) {
    ssh.push_back(std::make_unique<PtySession>(testing::SessionOptions{.command = ssh_via(world->c2)}));
    ASSERT_TRUE(ssh.back()->wait_until([](const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }, 20s));
  }
  ASSERT_EQ(world->balancer->hosts_of(world->net.address(22), "ssh"), (std::multiset<std::string>{"h1", "h2", "h3"}));

  // The host dies: its cable pulled, so neither a close nor a reset comes from it.
  const std::string victim = hosts.front();
  ASSERT_EQ(testing::must("ip link set " + host_named(victim).ns + " down"), "");
  const auto killed = Clock::now();
  Clock::duration out_after{};
  std::map<std::size_t, Clock::duration> closed_after;
  crowd.until(
      [&] {
        if (out_after == Clock::duration{} && world->balancer->out(victim)) out_after = Clock::now() - killed;
        for (std::size_t i = 0; i < crowd.wires.size(); ++i)
          if (crowd.wires[i]->closed_by_server() && !closed_after.count(i)) closed_after[i] = Clock::now() - killed;
        return out_after != Clock::duration{} && closed_after.size() >= 2;
      },
      5s);
  std::cout << "[ measure  ] a dead host out of the balancer after " << ms(out_after) << " ms\n";
  EXPECT_NE(out_after, Clock::duration{}) << "the dead host is still in";
  EXPECT_LE(out_after, out_bound);
  for (std::size_t i = 0; i < crowd.wires.size(); ++i) {
    SCOPED_TRACE("visitor " + std::to_string(i) + " on " + hosts[i]);
    if (hosts[i] == victim) {
      ASSERT_TRUE(closed_after.count(i)) << "a visitor of the dead host is still connected";
      EXPECT_LE(closed_after[i], out_bound + 500ms);
    } else {
      EXPECT_FALSE(closed_after.count(i)) << "a visitor of a live host was cut off";
    }
  }

  // The SSH visitor of the dead host is cut off too, and only that one.
  int ssh_ended = 0;
  for (const auto give_up = Clock::now() + 1s; Clock::now() < give_up;) {
    ssh_ended = 0;
    for (auto& client : ssh) ssh_ended += client->wait_exit(1ms).has_value();
    if (ssh_ended > 1) break;
  }
  EXPECT_EQ(ssh_ended, 1);
  ssh.clear();

  // New visitors meanwhile: all on the live hosts, and they get the show.
  Crowd later;
  for (int i = 0; i < 4; ++i) later.add(world->c3);
  EXPECT_TRUE(later.until([&] { return later.all_answered(); }, 20s));
  for (const auto& h : later.hosts()) EXPECT_TRUE(h != victim && !h.empty()) << "a new visitor went to " << h;

  // The others' shows play to their connection screens and end on the key.
  EXPECT_TRUE(crowd.until(
      [&] {
        for (std::size_t i = 0; i < crowd.wires.size(); ++i)
          if (hosts[i] != victim && !connection_screen(*crowd.wires[i])) return false;
        return true;
      },
      show_length + 20s));
  for (std::size_t i = 0; i < crowd.wires.size(); ++i) {
    if (hosts[i] == victim) continue;
    EXPECT_FALSE(crowd.wires[i]->closed_by_server());
    crowd.wires[i]->send(" ");
  }
  EXPECT_TRUE(crowd.until(
      [&] {
        return std::all_of(crowd.wires.begin(), crowd.wires.end(), [](const auto& w) { return w->closed_by_server(); });
      },
      10s));
  later.wires.clear();

  ASSERT_EQ(testing::must("ip link set " + host_named(victim).ns + " up"), "");
  for (const auto give_up = Clock::now() + 10s; !world->balancer->up(victim) && Clock::now() < give_up;)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(world->balancer->up(victim)) << "the host did not come back";
}

TEST(Balancer, AHostThatNoLongerPlaysTheShowIsTakenOutWithinSeconds) {
  settle();
  Host& h = host_named("h2");
  const std::string show_copy = "/run/zepmorl-serve-" + world->account + "/zepmorl";
  const std::string in_its_files = "nsenter -t " + std::to_string(h.daemon->pid()) + " -m ";
  struct Case {
    const char* name;
    std::string breaking, mending;
    Clock::duration bound;
  };
  const Case cases[] = {
      // Only this host's view of its files: it has a mount namespace of its own.
      {"the show fails at once", in_its_files + "mount --bind /bin/false " + show_copy, in_its_files + "umount " + show_copy,
       out_bound},
      // The ports still open (the kernel completes the handshake) but nothing answers.
      {"its daemons hang", "kill -STOP $(ip netns pids " + h.ns + ")", "kill -CONT $(ip netns pids " + h.ns + ")",
       hung_out_bound},
      {"its network is gone", "ip link set " + h.ns + " down", "ip link set " + h.ns + " up", out_bound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c == &cases[0] && !Host::own_files()) {
      std::cout << "[ skipped  ] " << c.name << ": the root is no mount point here (a chroot), so a host cannot have files of its own\n";
      continue;
    }
    ASSERT_TRUE(world->balancer->up(h.name));
    ASSERT_EQ(testing::must(c.breaking), "");
    const auto broken = Clock::now();
    while (!world->balancer->out(h.name) && Clock::now() - broken < 5s) std::this_thread::sleep_for(10ms);
    const auto out_after = Clock::now() - broken;
    std::cout << "[ measure  ] " << c.name << ": out of the balancer after " << ms(out_after) << " ms\n";
    EXPECT_TRUE(world->balancer->out(h.name));
    EXPECT_LE(out_after, c.bound);
    ASSERT_EQ(testing::must(c.mending), "");
    while (!world->balancer->up(h.name) && Clock::now() - broken < 15s) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(world->balancer->up(h.name)) << "mended, it did not come back";
  }
}

std::string balancer_host(const std::string& args) {
  return testing::must(std::string(ZEPMORL_BALANCER_DIR "/balancer-host --socket ") + world->balancer->socket_path +
                       " " + args);
}

TEST(Balancer, ADrainedHostTakesNoNewVisitorAndItsShowsPlayToTheirEnd) {
  settle();
  Crowd first;
  first.add(world->c1);
  ASSERT_TRUE(first.until([&] { return first.all_answered(); }, 20s));
  const std::string drained = first.hosts().front();
  ASSERT_FALSE(drained.empty());
  ASSERT_EQ(balancer_host("drain " + drained), "");
  EXPECT_EQ(world->balancer->states().at("telnet_hosts/" + drained).rfind("DRAIN", 0), 0u);

  Crowd later;
  for (int i = 0; i < 6; ++i) later.add(world->c2);
  EXPECT_TRUE(later.until([&] { return later.all_answered(); }, 20s));
  for (const auto& h : later.hosts()) EXPECT_TRUE(h != drained && !h.empty()) << "a new visitor went to " << h;
  // An ssh visitor too.
  PtySession ssh({.command = ssh_via(world->c1)});
  ASSERT_TRUE(ssh.wait_until([](const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }, 20s));

  EXPECT_TRUE(first.until([&] { return connection_screen(*first.wires[0]); }, show_length + 20s))
      << "the drained host's show did not play on";
  first.wires[0]->send(" ");
  EXPECT_TRUE(first.until([&] { return first.wires[0]->closed_by_server(); }, 10s));
  EXPECT_TRUE(first.wires[0]->text().find("geschreven door") != std::string::npos);
  EXPECT_FALSE(world->balancer->hosts_of(world->net.address(21), "ssh").count(drained));
  ASSERT_EQ(balancer_host("ready " + drained), "");
  EXPECT_TRUE(world->balancer->up(drained));
}

TEST(Balancer, AnAddedHostTakesVisitorsAtOnce) {
  settle();
  // The others are busy; the new one has nobody yet, so least connections sends the next visitors there.
  Crowd busy;
  std::vector<std::unique_ptr<PtySession>> busy_ssh;
  for (int i = 0; i < 3; ++i) {
    busy.add(world->c2);
    busy_ssh.push_back(std::make_unique<PtySession>(testing::SessionOptions{.command = ssh_via(world->c2)}));
    ASSERT_TRUE(busy_ssh.back()->wait_until([](const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }, 20s));
  }
  ASSERT_TRUE(busy.until([&] { return busy.all_answered(); }, 20s));

  world->hosts.push_back(make_host("h4", 4));
  Host& added = *world->hosts.back();
  ASSERT_TRUE(added.ready()) << "the fourth host did not start";
  ASSERT_EQ(balancer_host("add h4 " + added.address), "");
  Crowd next;
  next.add(world->c3);
  PtySession ssh({.command = ssh_via(world->c3)});
  EXPECT_TRUE(next.until([&] { return next.all_answered(); }, 20s));
  EXPECT_EQ(next.hosts().front(), "h4");
  ASSERT_TRUE(ssh.wait_until([](const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }, 20s))
      << ssh.output();
  EXPECT_EQ(world->balancer->hosts_of(world->net.address(23), "ssh"), std::multiset<std::string>{"h4"});

  // Its visitors gone, it can be taken away again.
  next.wires.clear();
  ssh.send_signal(SIGKILL);
  ASSERT_EQ(balancer_host("drain h4"), "");
  std::string removed = "not tried";
  for (const auto give_up = Clock::now() + 10s; !removed.empty() && Clock::now() < give_up; std::this_thread::sleep_for(200ms))
    removed = testing::run(std::string(ZEPMORL_BALANCER_DIR "/balancer-host --socket ") + world->balancer->socket_path +
                           " remove h4").status == 0 ? "" : "refused";
  EXPECT_EQ(removed, "");
  EXPECT_FALSE(world->balancer->states().count("telnet_hosts/h4"));
}

// The connections the telnet frontend has refused so far (its counter dcon).
long denied() {
  std::istringstream lines(world->balancer->ask("show stat"));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line.rfind("# ", 0) == 0 ? line.substr(2) : line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    if (line.rfind("# ", 0) == 0) names = fields;
    const auto at = std::find(names.begin(), names.end(), "dcon") - names.begin();
    if (fields.size() > 1 && fields[0] == "telnet" && fields[1] == "FRONTEND" && static_cast<std::size_t>(at) < fields.size())
      return std::atol(fields[static_cast<std::size_t>(at)].c_str());
  }
  return -1;
}

TEST(Balancer, AFloodFromOneAddressIsCappedWhileOtherAddressesGetIn) {
  settle();
  // Connections at once: the show's first bytes come to as many as the cap, the rest are closed at once.
  std::vector<std::unique_ptr<TelnetWire>> flood;
  int shown = 0, refused = 0;
  for (int i = 0; i < 3 * per_source; ++i) {
    flood.push_back(visit(world->c2));
    const auto start = Clock::now();
    // The bound only for a shown one, whose first bytes may be slow on a loaded host: a refused one ends at once.
    flood.back()->pump(10s, "\x1b[?25l");
    if (!flood.back()->text().empty()) ++shown;
    if (flood.back()->closed_by_server() && flood.back()->text().empty()) {
      ++refused;
      EXPECT_LE(Clock::now() - start, 200ms) << "a refused connection was held";
    }
  }
  EXPECT_EQ(shown, per_source);
  EXPECT_EQ(refused, 2 * per_source);
  // Over both protocols together.
  PtySession ssh({.command = ssh_via(world->c2)});
  EXPECT_FALSE(ssh.wait_until([](const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }, 5s));
  // Another address meanwhile.
  auto other = visit(world->c1);
  other->pump(5s, "Please Enter Your Callsign:");
  EXPECT_NE(other->text().find("Please Enter Your Callsign:"), std::string::npos);
  flood.clear();

  // New connections in a burst, each closed at once: past the rate, refused.
  const long denied_before = denied();
  ASSERT_GE(denied_before, 0);
  constexpr int burst = rate + 15;
  for (int i = 0; i < burst; ++i) {
    auto w = visit(world->c4);
    w->pump(50ms, "\x1b[?25l");
    std::this_thread::sleep_for(10ms);
  }
  const long denied_in_burst = denied() - denied_before;
  std::cout << "[ measure  ] " << burst << " connections in a burst from one address: " << denied_in_burst
            << " refused\n";
  EXPECT_GE(denied_in_burst, burst - rate - 1);
  EXPECT_LE(denied_in_burst, burst - rate + 1);
  auto after = visit(world->c1);
  after->pump(5s, "Please Enter Your Callsign:");
  EXPECT_NE(after->text().find("Please Enter Your Callsign:"), std::string::npos) << "another address was shut out";
}

TEST(Balancer, DrainAndMaintenanceOutliveAReloadAndItsOwnMetricsAreOnLoopback) {
  settle();
  ASSERT_EQ(balancer_host("drain h2"), "");
  ASSERT_EQ(balancer_host("maint h3"), "");
  ASSERT_EQ(world->balancer->reload(), "");
  const auto states = world->balancer->states();
  for (const std::string backend : {"telnet_hosts/", "ssh_hosts/"}) {
    SCOPED_TRACE(backend);
    EXPECT_EQ(states.at(backend + "h2").rfind("DRAIN", 0), 0u) << states.at(backend + "h2");
    EXPECT_EQ(states.at(backend + "h3").rfind("MAINT", 0), 0u) << states.at(backend + "h3");
  }
  Crowd after;
  for (int i = 0; i < 4; ++i) after.add(world->c2);
  EXPECT_TRUE(after.until([&] { return after.all_answered(); }, 20s)) << after.state();
  for (const auto& h : after.hosts()) EXPECT_EQ(h, "h1") << "a new visitor went past the drain and the maintenance";
  after.wires.clear();

  const auto page = testing::run("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(world->balancer->metrics_port) +
                                 "/metrics", 10s);
  EXPECT_NE(page.output.find("haproxy_server_status{proxy=\"telnet_hosts\",server=\"h1\""), std::string::npos)
      << page.output.substr(0, 500);
  ASSERT_EQ(balancer_host("ready h2"), "");
  ASSERT_EQ(balancer_host("ready h3"), "");
  for (const auto give_up = Clock::now() + 10s; Clock::now() < give_up && !world->balancer->up("h3");)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(world->balancer->up("h2") && world->balancer->up("h3"));
}

#ifdef ZEPMORL_DAEMON_BINARY
// A host of zepmorl-daemon behind a balancer that sends it the PROXY protocol.
struct DaemonHost {
  std::string ns, address, dir;
  std::unique_ptr<testing::Daemon> daemon;
  static constexpr int telnet_port = 2323, ssh_port = 2222;

  DaemonHost(const std::string& balancer_address, int per_source) {
    address = world->net.address(15);
    ns = world->net.add("d1", 15);
    dir = world->dir + "/d1";
    // The daemon runs as nobody: its state folder is nobody's.
    testing::must("install -d -o nobody -g nogroup -m 0700 " + dir);
    daemon = std::make_unique<testing::Daemon>(
        std::vector<std::string>{"nsenter", "--net=/run/netns/" + ns, "setpriv", "--reuid=nobody", "--regid=nogroup",
                                 "--clear-groups", "--no-new-privs", ZEPMORL_DAEMON_BINARY,
                                 "--telnet", address + ":" + std::to_string(telnet_port),
                                 "--ssh", address + ":" + std::to_string(ssh_port), "--host-key", dir + "/key",
                                 "--per-source", std::to_string(per_source), "--proxy-from", balancer_address + "/32"},
        world->dir + "/d1.log");
    for (const auto give_up = Clock::now() + 15s; Clock::now() < give_up && !ready() && daemon->running();)
      std::this_thread::sleep_for(50ms);
  }
  bool ready() const { return testing::accepts_at(address, telnet_port) && testing::accepts_at(address, ssh_port); }
  std::string log() const {
    std::ifstream file(world->dir + "/d1.log");
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
};

TEST(Balancer, BehindItTheDaemonCapsAFloodByTheVisitorsOwnAddressWhileOthersGetIn) {
  settle();
  constexpr int daemon_per_source = 2;
  DaemonHost host(world->balancer->address, daemon_per_source);
  ASSERT_TRUE(host.ready()) << host.log();
  Host listed;
  listed.name = "d1";
  listed.address = host.address;
  testing::Balancer proxying(world->net.address(1), {&listed}, per_source, rate, world->dir,
                             "--send-proxy --host-ssh " + std::to_string(DaemonHost::ssh_port) + " --host-telnet " +
                                 std::to_string(DaemonHost::telnet_port),
                             "proxying");
  ASSERT_EQ(proxying.problem, "");
  for (const auto give_up = Clock::now() + 15s; Clock::now() < give_up && !proxying.up("d1");)
    std::this_thread::sleep_for(50ms);
  // Its checks carry a header too, or the daemon would refuse them.
  ASSERT_TRUE(proxying.up("d1")) << proxying.log() << host.log();

  const std::string title = "QF2KLR";  // on the show's title card
  const auto through = [&](const std::string& ns) {
    const int fd = testing::connect_from(ns, proxying.address, proxying.telnet_port);
    auto wire = std::make_unique<TelnetWire>(fd, fd >= 0);
    wire->pump(10s, title);
    return wire;
  };
  // The start's probes came from the balancer's address with no header: their refusals may fill
  // this second's few lines of the log, and the flood's would only be counted.
  std::this_thread::sleep_for(1100ms);
  // A flood from one visitor: all of it reaches the host through the one balancer address.
  std::vector<std::unique_ptr<TelnetWire>> flood;
  int shown = 0, full = 0;
  for (int i = 0; i < per_source; ++i) {
    flood.push_back(through(world->c1));
    const std::string& text = flood.back()->text();
    shown += text.find(title) != std::string::npos;
    full += text.find("The show is full") != std::string::npos;
  }
  EXPECT_EQ(shown, daemon_per_source) << "the first visitor read: " << flood.front()->text() << "\nthe balancer:\n"
                                      << proxying.log() << "\nthe host:\n" << host.log();
  EXPECT_EQ(full, per_source - daemon_per_source);
  auto other = through(world->c2);
  EXPECT_NE(other->text().find(title), std::string::npos) << "another visitor was shut out";
  const std::string visitor = escaped(world->net.address(21));
  const std::regex refused("<5>refused at=\\S+ from=" + visitor + ":\\d+ via=proxy protocol=telnet ended=refused-source");
  // A refusal is written as its connection ends, the line said and the client given a moment to read it.
  for (const auto give_up = Clock::now() + 5s; Clock::now() < give_up && !std::regex_search(host.log(), refused);)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::regex_search(host.log(), refused)) << host.log();
  EXPECT_EQ(host.log().find("from=" + escaped(world->balancer->address) + ":"), std::string::npos)
      << "a visitor logged by the balancer's address";
  flood.clear();
  other.reset();
  proxying.stop();
}
#endif

class Cluster : public ::testing::Environment {
 public:
  void SetUp() override {
    world = new World;
    World& w = *world;
    ASSERT_EQ(w.net.problem(), "");
    w.dir = ::testing::TempDir() + "zepmorl-balancer-" + std::to_string(getpid());
    std::filesystem::create_directories(w.dir);
    w.account = "zm33lb-" + std::to_string(getpid());
    // The one host key, made once here and copied to every host.
    w.shared_key = w.dir + "/ssh_host_ed25519_key";
    ASSERT_EQ(testing::must("ssh-keygen -q -t ed25519 -N '' -C zepmorl-show -f " + w.shared_key), "");
    for (int i = 1; i <= 3; ++i) w.hosts.push_back(make_host("h" + std::to_string(i), i));
    for (auto& h : w.hosts) {
      std::ifstream log(w.dir + "/host-" + h->name + ".log");
      ASSERT_TRUE(h->ready()) << h->name << " did not start; its log:\n" << log.rdbuf();
    }
    w.c1 = w.net.add("c1", 21);
    w.c2 = w.net.add("c2", 22);
    w.c3 = w.net.add("c3", 23);
    w.c4 = w.net.add("c4", 24);
    ASSERT_EQ(w.net.problem(), "");
    std::vector<Host*> hosts;
    for (auto& h : w.hosts) hosts.push_back(h.get());
    w.balancer = std::make_unique<Balancer>(w.net.address(1), hosts, per_source, rate, w.dir);
    ASSERT_EQ(w.balancer->problem, "");
    const auto give_up = Clock::now() + 15s;
    while (Clock::now() < give_up && w.balancer->running() &&
           !(w.balancer->up("h1") && w.balancer->up("h2") && w.balancer->up("h3")))
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(w.balancer->up("h1") && w.balancer->up("h2") && w.balancer->up("h3"))
        << "the hosts did not come up at the balancer:\n" << w.balancer->log();
    std::ifstream pub(w.shared_key + ".pub");
    std::string type, key;
    pub >> type >> key;
    w.known_hosts = w.dir + "/known_hosts";
    std::ofstream(w.known_hosts) << "[" << w.balancer->address << "]:" << w.balancer->ssh_port << " " << type << " "
                                 << key << "\n";
  }

  void TearDown() override { finish(); }

  static void finish() {
    if (!world) return;
    if (world->balancer) world->balancer->stop();
    // Each host ends its daemons and what they run, then the namespaces go.
    for (auto& h : world->hosts)
      if (h->daemon) h->daemon->stop();
    world->net.remove();
    std::filesystem::remove_all(world->dir);
    delete world;
    world = nullptr;
  }
};

}  // namespace
}  // namespace zepmorl

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) {
    std::cout << "skipped: the hosts are network namespaces and their daemons run as root\n";
    return 77;
  }
  struct stat root_folder {};
  if (stat("/", &root_folder) == 0 && (root_folder.st_mode & S_IXOTH) == 0) {
    std::cout << "skipped: the root folder is closed to other users, so the account cannot run the show\n";
    return 77;
  }
  for (const char* tool : {"haproxy", "socat", "ip", "nsenter", "sshd", "telnetd", "systemd-socket-activate"})
    if (zepmorl::testing::run(std::string("PATH=$PATH:/usr/sbin:/sbin command -v ") + tool, std::chrono::seconds(5)).status != 0) {
      std::cout << "failed: " << tool << " is missing (scripts/setup test installs it)\n";
      return 1;
    }
  // Interrupted, it still takes its namespaces and daemons away.
  for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, [](int) { std::exit(1); });
  std::atexit(zepmorl::Cluster::finish);
  ::testing::AddGlobalTestEnvironment(new zepmorl::Cluster);
  return RUN_ALL_TESTS();
}
