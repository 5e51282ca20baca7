// zepmorl-daemon as visitors meet it: the whole show through the real ssh and
// telnet clients, screens held against the model, and what hostile clients
// try against it. Every test starts a daemon of its own on free ports.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon_process.hpp"
#include "daemon/raw_client.hpp"
#include "daemon/visitor_texts.hpp"
#include "harness/served.hpp"
#include "support/host_key_question.hpp"
#include "support/line_mode_show.hpp"
#include "support/pty_screen.hpp"
#include "support/pty_session.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::DaemonProcess;
using testing::PtySession;
using testing::RawClient;
using testing::row_text;
using testing::VtermReplay;
using testing::callsign_prompt, testing::credit_line, testing::full_line, testing::name_prompt, testing::stopping_line,
    testing::flood_line, testing::ssh_options, testing::with;

constexpr auto show_length = 21060ms;
// Short bounds, so that the tests see them hold. The show reaches its first
// prompt some 11 s in; the waits for it leave room for a busy machine.
const std::vector<std::string> test_bounds = {"--grace", "2", "--stall", "2"};

// The same options as a list of arguments, for a client on a pty. env sets TERM for this client
// alone, and extra goes before the destination because ssh takes words after it as the remote
// command.
std::vector<std::string> ssh_command(const DaemonProcess& daemon, std::vector<std::string> extra = {},
                                     const std::string& term = "xterm-direct") {
  std::vector<std::string> command = {"env", "TERM=" + term, "ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
                                      "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
                                      "BatchMode=yes", "-p", std::to_string(daemon.ssh_port)};
  command.insert(command.end(), extra.begin(), extra.end());
  command.push_back("visitor@127.0.0.1");
  return command;
}

// Keeps the client's name at index 2, as ssh_command does, because play_through prints it from
// there.
std::vector<std::string> telnet_command(const DaemonProcess& daemon) {
  return {"env", "TERM=xterm-direct", "telnet", "127.0.0.1", std::to_string(daemon.telnet_port)};
}

// rfind from position 0 can only match at the start, so what the visitor typed may follow the
// text.
bool row_starts(const VtermReplay& t, int row, const std::string& text) { return row_text(t, row).rfind(text, 0) == 0; }

bool at_callsign_prompt(const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }

// The model plays once, at the first call, and is kept for later tests. Its keys must be the ones
// the tests type, pa3xyz and Jan, or the last screens could not agree.
const Screen& final_screen() {
  static const auto model = testing::play_model("pa3xyz\rJan\r");
  return model->last;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Reads Linux's /proc, where each open descriptor of a process is one entry.
int open_descriptors(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// Plays the whole show through a real client on a pty, its screens held against the model.
void play_through(const std::vector<std::string>& client) {
  PtySession session({.command = client});
  ASSERT_TRUE(session.wait_until(at_callsign_prompt, 30s)) << session.output();
  // A changed window repaints the screen; the show goes on where it was.
  session.resize(30, 100);
  // Gives the client time to report the new size before the next one follows.
  std::this_thread::sleep_for(200ms);
  session.resize(25, 80);
  std::this_thread::sleep_for(200ms);
  // The window must be back at 25 by 80 here, since the final screen is compared at that size.
  ASSERT_TRUE(session.wait_until(at_callsign_prompt, 5s));
  session.type("pa3xyz\r");
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_starts(t, 17, name_prompt); }, 10s));
  session.type("Jan\r");
  const auto started = Clock::now();
  const auto shown = session.wait_until(
      [](const VtermReplay& t) { return testing::shows(t, final_screen(), 25, 80, testing::clock_cell); },
      show_length + 30s);
  // An EXPECT, so that after a wait that ran out the next line still compares the screens.
  EXPECT_TRUE(shown);
  EXPECT_TRUE(testing::screen_matches(session.screen(), final_screen(), 25, 80, testing::clock_cell));
  std::cout << "[ measure  ] " << client[2] << ": the connection played in " << ms(Clock::now() - started) << " ms\n";
  // The last screen waits for a key; after it the credit line is what must stand on row 1.
  session.type(" ");
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_text(t, 1) == credit_line; }, 10s));
  const auto end = session.wait_exit(10s);
  ASSERT_TRUE(end) << "the client is still running after the show";
  // ssh passes on the exit status of the remote side, so 0 also says that the daemon ended the
  // session in order.
  EXPECT_TRUE(end->exited && end->status == 0) << *end;
  // ssh writes this when the connection drops under an open session.
  EXPECT_EQ(session.output().find("closed by remote host"), std::string::npos);
}

TEST(Daemon, SshPlaysTheWholeShow) {
  DaemonProcess daemon;
  play_through(ssh_command(daemon));
}

TEST(Daemon, TelnetPlaysTheWholeShow) {
  DaemonProcess daemon;
  play_through(telnet_command(daemon));
}

// A listener of the test's own that a forwarded connection would reach.
struct Target {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Target() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system chooses a free one, and getsockname then tells which.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 8);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~Target() { close(fd); }
  // A waiting connection makes the listener readable. Nothing accepts it, so it stays in the queue
  // and one call at the end covers all the attempts before it.
  bool reached(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
};

TEST(Daemon, SshWithoutATerminalPlaysAsTheVisitorsTerminalInLineModeShowsIt) {
  DaemonProcess daemon(test_bounds);
  PtySession session({.command = ssh_command(daemon, {"-T"})});
  testing::play_in_line_mode(session);
}

// A first visitor reads the host-key question, and compares the fingerprint,
// far longer than the grace for a client that never speaks.
TEST(Daemon, AFirstVisitorWhoTakesHalfAMinuteOverTheHostKeyGetsTheShow) {
  DaemonProcess daemon(test_bounds);
  testing::answer_the_host_key_question_late(daemon.ssh_port, "visitor", daemon.state + "/known_hosts", 32s);
}

// Runs real clients against one daemon. A case that plays must show the title card and nothing
// from a shell; the others must fail and show no title card.
TEST(Daemon, SshGivesTheShowForACommandAndRefusesEverythingElse) {
  DaemonProcess daemon(test_bounds);
  const std::string options = ssh_options(daemon);
  std::string scp_options = options;
  // sftp and scp take the port as -P; their -p means something else.
  scp_options.replace(scp_options.find("-p "), 2, "-P");
  const std::string target = " visitor@127.0.0.1";
  const std::string copy = daemon.state + "/copied";
  Target forward_target;
  const std::string to = "127.0.0.1:" + std::to_string(forward_target.port);
  // The port a granted remote forward would open; after the cases nothing may be listening on it.
  const int remote = testing::free_port();
  struct Case {
    const char* name;
    std::string command;
    bool plays;  // the show's title card is seen; otherwise the client must fail
  };
  const std::vector<Case> cases = {
      {"a command", "ssh " + options + target + " 'echo INJECTED-$((6*7)); id'", true},
      {"a command on a terminal", "ssh -tt " + options + target + " 'echo INJECTED-$((6*7)); id'", true},
      {"sftp", "echo 'ls -la /etc' | sftp -b - " + scp_options + target, false},
      {"scp", "scp " + scp_options + target + ":/etc/passwd " + copy, false},
      {"scp, old protocol", "scp -O " + scp_options + target + ":/etc/passwd " + copy, false},
      {"a stdio forward", "ssh -W " + to + " " + options + target, false},
      {"a remote forward", "ssh -N -o ExitOnForwardFailure=yes -R " + std::to_string(remote) + ":" + to + " " +
                               options + target, false},
      {"a subsystem of its own", "ssh -s " + options + target + " anything", false},
      {"an environment, the agent and X11",
       "SSH_AUTH_SOCK=/nonexistent DISPLAY=127.0.0.1:70 ssh -tt -A -X -o SetEnv=LD_PRELOAD=/tmp/x.so "
       "-o SetEnv=ZEPMORL_MARK=1 " + options + target, true},
  };
  const int descriptors = open_descriptors(daemon.pid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = testing::run(c.command, 6s);
    // The command text holds $((6*7)), so INJECTED-42 can only come from a shell that ran it; an
    // echo of the command would not match. uid= would come from id, root: from the password file.
    EXPECT_EQ(result.output.find("INJECTED-42"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("uid="), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("root:"), std::string::npos) << result.output;
    EXPECT_FALSE(std::filesystem::exists(copy));
    if (c.plays) {
      EXPECT_NE(result.output.find("ZEP MORL"), std::string::npos) << result.output;
    } else {
      EXPECT_NE(result.status, 0) << result.output;
      EXPECT_EQ(result.output.find("ZEP MORL"), std::string::npos) << result.output;
    }
    // Checked in each round, so that a daemon that ended is put down to the case that ended it.
    ASSERT_TRUE(daemon.running()) << daemon.log();
  }
  EXPECT_FALSE(forward_target.reached(100ms));
  EXPECT_FALSE(testing::accepts(remote));
  {
    SCOPED_TRACE("a local forward");
    const int local = testing::free_port();
    // With -L the client itself listens and accepts, whatever the daemon allows, so only a
    // connection arriving at forward_target would show a granted forward.
    PtySession client({.command = ssh_command(daemon, {"-N", "-L", std::to_string(local) + ":" + to})});
    const auto give_up = Clock::now() + 10s;
    while (!testing::accepts(local) && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
    // Opens a connection through the forward, which makes ssh ask the daemon for a channel.
    RawClient through(local);
    EXPECT_FALSE(forward_target.reached(1s));
  }
  // The daemon took on nothing of any visitor's: no environment, no socket or file left open.
  for (const std::string& entry : testing::environment_of(daemon.pid())) {
    EXPECT_NE(entry.rfind("LD_PRELOAD", 0), 0u) << entry;
    EXPECT_NE(entry.rfind("ZEPMORL_MARK", 0), 0u) << entry;
  }
  // Counted at the start, the descriptors may still have held the start-up check's connections.
  const auto give_up = Clock::now() + 5s;
  while (open_descriptors(daemon.pid()) > descriptors && Clock::now() < give_up) std::this_thread::sleep_for(50ms);
  EXPECT_LE(open_descriptors(daemon.pid()), descriptors);
}

// What a terminal type too long, a path or a control sequence gets: the plainest form, the show all the same.
TEST(Daemon, HostileTerminalTypesGetThePlainestForm) {
  // Each case's visitors may still be leaving while the next ones come.
  DaemonProcess daemon(with(test_bounds, {"--per-source", "64"}));
  const std::vector<std::pair<const char*, std::string>> types = {
      {"4 KiB", std::string(4096, 'x')},
      {"32 KiB", std::string(32768, 'x')},
      {"a path", "../../../../etc/passwd"},
      {"an absolute path", "/etc/shadow"},
      {"control characters", "xterm\x1b[2J\x07\x01"},
  };
  for (const auto& [what, term] : types) {
    SCOPED_TRACE(what);
    {
      SCOPED_TRACE("ssh");
      PtySession session({.command = ssh_command(daemon, {}, term)});
      EXPECT_TRUE(session.wait_until(at_callsign_prompt, 30s)) << session.output().substr(0, 400) << daemon.log();
      EXPECT_EQ(session.output().find("\x1b[38;2;"), std::string::npos);
      EXPECT_EQ(session.output().find("\x1b[38;5;"), std::string::npos);
    }
    {
      SCOPED_TRACE("telnet");
      RawClient client(daemon.telnet_port);
      client.send(RawClient::agree_type_and_size(term, 80, 25));
      EXPECT_TRUE(client.read_until(callsign_prompt, 30s)) << client.received().substr(0, 300) << daemon.log();
      EXPECT_EQ(client.received().find("\x1b[38;2;"), std::string::npos);
      EXPECT_EQ(client.received().find("\x1b[38;5;"), std::string::npos);
    }
    ASSERT_TRUE(daemon.running()) << daemon.log();
  }
  // The same clients with a plain name get its colours.
  PtySession plain({.command = ssh_command(daemon, {}, "xterm-256color")});
  EXPECT_TRUE(plain.wait_until(at_callsign_prompt, 30s));
  EXPECT_NE(plain.output().find("\x1b[38;5;"), std::string::npos);
}

TEST(Daemon, TelnetNegotiationAbuseIsRefusedAndTheShowPlaysOn) {
  DaemonProcess daemon(test_bounds);
  using T = RawClient;
  std::string storm;
  // Within what a visitor may send at once; past it is the flood below.
  for (int i = 0; i < 5000; ++i) storm += T::naws(80 + i % 100, 25 + i % 40);
  std::string flood;
  for (int i = 0; i < 100000; ++i) flood += std::string{'\xff', static_cast<char>(i % 2 ? 0xfb : 0xfd), static_cast<char>(40 + i % 200)};
  flood += std::string(200000, '\xff');
  struct Case {
    const char* what;
    std::string sent;
    std::string must_reply;  // a refusal the daemon must send
    bool floods = false;     // past what any terminal sends: let go with a line
  };
  const std::vector<Case> cases = {
      {"NEW-ENVIRON offered and sent", T::will(39) + T::sub(39, std::string("\x00\x00USER\x01root\x00\x00LD_PRELOAD\x01/tmp/x.so", 30)),
       T::command(0xfe, 39)},
      {"an option we do not speak", T::will(5) + T::command(0xfd, 37), T::command(0xfe, 5) + T::command(0xfc, 37)},
      {"NAWS 0 x 0", T::will(31) + T::naws(0, 0) + T::wont(24), ""},
      {"NAWS 65535 x 65535", T::will(31) + T::naws(65535, 65535) + T::wont(24), ""},
      {"a storm of window changes", T::will(31) + T::wont(24) + storm, ""},
      {"a flood of commands", T::wont(24) + T::wont(31) + flood, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(daemon.telnet_port);
    client.send(c.sent);
    if (c.floods) {
      EXPECT_TRUE(client.read_until(flood_line, 10s)) << client.received().size();
      client.read_until("never said", 5s);
      EXPECT_TRUE(client.closed());
      EXPECT_EQ(client.received().find("ZEP MORL"), std::string::npos);
      continue;
    }
    EXPECT_TRUE(client.read_until(callsign_prompt, 30s)) << client.received().size();
    if (!c.must_reply.empty()) {
      EXPECT_NE(client.received().find(c.must_reply), std::string::npos);
    }
    // The show still takes its keys.
    client.send("pa3xyz\r\n");
    EXPECT_TRUE(client.read_until("Please Enter Your Name:", 10s));
    ASSERT_TRUE(daemon.running()) << daemon.log();
  }
}

// Each block holds one bound with its own client: grace and stall of 2 s from test_bounds, and a
// limit of 6 s for a whole session.
TEST(Daemon, ClientsThatNeverAnswerStopReadingOrStayAreBounded) {
  DaemonProcess daemon(with(test_bounds, {"--session-limit", "6"}));
  {
    SCOPED_TRACE("a client that never negotiates gets the show after the grace");
    RawClient silent(daemon.telnet_port);
    const auto start = Clock::now();
    EXPECT_TRUE(silent.read_until("ZEP MORL", 5s));
    // The clock starts after the connection is made, when the daemon may already be counting,
    // hence 1900 ms for a grace of 2 s.
    EXPECT_GE(Clock::now() - start, 1900ms);
  }
  {
    SCOPED_TRACE("an SSH client that never speaks is sent away at the grace");
    RawClient silent(daemon.ssh_port);
    const auto start = Clock::now();
    // Waits for a text that never comes, so it reads on until the daemon closes or the time runs
    // out; closed() then tells which.
    silent.read_until("never said", 6s);
    EXPECT_TRUE(silent.closed());
    EXPECT_LE(Clock::now() - start, 4s);
  }
  {
    SCOPED_TRACE("a client that stops reading is cut off after the stall");
    RawClient stuck(daemon.telnet_port, 2048);
    stuck.send(RawClient::agree_type_and_size("xterm-256color", 80, 25));
    ASSERT_TRUE(stuck.read_until("ZEP MORL", 10s));
    // From here on it only sends window changes, each a repaint it never reads.
    const auto stopped = Clock::now();
    bool cut = false;
    // The width switches between 80 and 81 so that from the second message on each is a real
    // change. 4000 rounds of 2 ms take at least 8 s, well past the stall of 2 s.
    for (int i = 0; i < 4000 && !cut; ++i) {
      cut = !stuck.send(RawClient::naws(80 + i % 2, 25));
      std::this_thread::sleep_for(2ms);
    }
    // Only a probe for the close: the last size sent above was already 81 by 25, so this asks for
    // no new one.
    while (!cut && Clock::now() - stopped < 15s) {
      cut = !stuck.send(RawClient::naws(81, 25));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(cut);
    std::cout << "[ measure  ] a client that stopped reading was cut off after " << ms(Clock::now() - stopped) << " ms\n";
    EXPECT_LE(Clock::now() - stopped, 12s);
  }
  {
    SCOPED_TRACE("a visitor who stays is sent away at the show's bound");
    RawClient staying(daemon.telnet_port);
    staying.send(RawClient::agree_type_and_size("xterm", 80, 25));
    const auto start = Clock::now();
    EXPECT_TRUE(staying.read_until("the show's time is up", 10s));
    staying.read_until("never said", 3s);
    EXPECT_TRUE(staying.closed());
    // The limit is 6 s; a second is left for the time before the clock was started.
    EXPECT_GE(Clock::now() - start, 5s);
  }
  EXPECT_TRUE(daemon.running());
}

TEST(Daemon, AFloodPastEachCapIsRefusedWhileAShowPlaysOn) {
  DaemonProcess daemon(with(test_bounds, {"--max-sessions", "6", "--per-source", "3"}));
  PtySession playing({.command = telnet_command(daemon)});
  ASSERT_TRUE(playing.wait_until(at_callsign_prompt, 30s));
  playing.type("pa3xyz\r");
  ASSERT_TRUE(playing.wait_until([](const VtermReplay& t) { return row_starts(t, 17, name_prompt); }, 10s));
  playing.type("Jan\r");

  std::vector<std::unique_ptr<RawClient>> flood;
  // Connects from a given address and tells whether the visitor was let in. The client stays in
  // flood, so an admitted one keeps its place until the list is cleared.
  const auto admitted = [&](const char* from, int port) {
    flood.push_back(std::make_unique<RawClient>(port, 0, from));
    RawClient& c = *flood.back();
    c.send(RawClient::agree_type_and_size("xterm", 80, 25));
    c.read_until(port == daemon.ssh_port ? "\n" : "ZEP MORL", 3s);
    const bool refused = c.received().find(full_line) != std::string::npos;
    if (refused) {
      EXPECT_TRUE(c.read_until("never said", 3s) || c.closed());
    }
    return !refused;
  };
  // The playing show is the first of 127.0.0.1's three.
  EXPECT_TRUE(admitted("127.0.0.1", daemon.telnet_port));
  EXPECT_TRUE(admitted("127.0.0.1", daemon.telnet_port));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(admitted("127.0.0.1", daemon.telnet_port)) << "past the cap per source";
  EXPECT_TRUE(admitted("127.0.0.2", daemon.telnet_port));
  EXPECT_TRUE(admitted("127.0.0.3", daemon.telnet_port));
  EXPECT_TRUE(admitted("127.0.0.3", daemon.telnet_port));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(admitted("127.0.0.4", daemon.telnet_port)) << "past the overall cap";
  // The real SSH client says why it was sent away.
  const auto extra = testing::run("ssh -tt " + ssh_options(daemon) + " visitor@127.0.0.1", 5s);
  EXPECT_NE(extra.output.find(full_line), std::string::npos) << extra.output;
  EXPECT_EQ(extra.output.find("ZEP MORL"), std::string::npos) << extra.output;
  // Closes the flood's connections; the playing show is not among them and must run to its end.
  flood.clear();

  const auto shown = playing.wait_until(
      [](const VtermReplay& t) { return testing::shows(t, final_screen(), 25, 80, testing::clock_cell); },
      show_length + 30s);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(testing::screen_matches(playing.screen(), final_screen(), 25, 80, testing::clock_cell));
  playing.type(" ");
  const auto end = playing.wait_exit(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited && end->status == 0) << *end;
  // Once the flood has gone, a new visitor gets the show again.
  RawClient later(daemon.telnet_port);
  later.send(RawClient::agree_type_and_size("xterm", 80, 25));
  EXPECT_TRUE(later.read_until(callsign_prompt, 30s));
}

TEST(Daemon, StopEndsTheShowsWithinItsBoundAndAKillLeavesNothing) {
  std::string key;
  const std::string state = ::testing::TempDir() + "zepmorl-daemon-stop-" + std::to_string(getpid());
  std::filesystem::remove_all(state);
  {
    DaemonProcess daemon(test_bounds, state);
    struct stat s {};
    ASSERT_EQ(stat(daemon.host_key().c_str(), &s), 0) << "no host key made";
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    std::ifstream file(daemon.host_key());
    key.assign(std::istreambuf_iterator<char>(file), {});
    PtySession ssh({.command = ssh_command(daemon)});
    RawClient telnet(daemon.telnet_port);
    telnet.send(RawClient::agree_type_and_size("xterm", 80, 25));
    ASSERT_TRUE(ssh.wait_until(at_callsign_prompt, 30s)) << daemon.log();
    ASSERT_TRUE(telnet.read_until(callsign_prompt, 30s)) << daemon.log();
    const auto stopped = Clock::now();
    kill(daemon.pid(), SIGTERM);
    // No one more is let in, at once.
    while (testing::accepts(daemon.telnet_port) && Clock::now() - stopped < 1s) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(testing::accepts(daemon.telnet_port));
    EXPECT_FALSE(testing::accepts(daemon.ssh_port));
    const auto status = daemon.stop(5s);
    EXPECT_EQ(status, 0) << daemon.log();
    std::cout << "[ measure  ] the daemon stopped " << ms(Clock::now() - stopped) << " ms after SIGTERM\n";
    EXPECT_LE(Clock::now() - stopped, 3s);
    EXPECT_TRUE(telnet.read_until(stopping_line, 2s));
    // On a line of its own, below the screen, the terminal given back first.
    const std::string& said = telnet.received();
    EXPECT_LT(said.rfind("\x1b[?25h"), said.find(stopping_line));
    EXPECT_NE(said.find(std::string("\r\n") + stopping_line), std::string::npos);
    const auto end = ssh.wait_exit(5s);
    EXPECT_TRUE(end) << "the ssh client did not end with the daemon";
    EXPECT_NE(ssh.output().find(stopping_line), std::string::npos);
  }
  {
    DaemonProcess daemon(test_bounds, state);
    std::ifstream file(daemon.host_key());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), key) << "the host key changed over a restart";
    PtySession ssh({.command = ssh_command(daemon)});
    RawClient telnet(daemon.telnet_port);
    telnet.send(RawClient::agree_type_and_size("xterm", 80, 25));
    ASSERT_TRUE(ssh.wait_until(at_callsign_prompt, 30s));
    ASSERT_TRUE(telnet.read_until(callsign_prompt, 30s));
    const std::vector<pid_t> workers = daemon.workers();
    EXPECT_FALSE(workers.empty());
    EXPECT_EQ(daemon.stop(2s, SIGKILL), 128 + SIGKILL);
    // Its workers die with it: nothing of it outlives it, to play on with no one to count its visitors.
    const auto give_up = Clock::now() + 2s;
    const auto any_alive = [&workers] {
      return std::any_of(workers.begin(), workers.end(), [](pid_t w) { return testing::process(w).has_value(); });
    };
    while (any_alive() && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(any_alive());
    EXPECT_TRUE(telnet.read_until("never said", 2s) || telnet.closed());
    EXPECT_TRUE(telnet.closed());
    EXPECT_TRUE(ssh.wait_exit(5s)) << "the ssh client did not end with the daemon";
    EXPECT_FALSE(testing::accepts(daemon.telnet_port));
    for (const auto& entry : std::filesystem::directory_iterator(state))
      EXPECT_TRUE(entry.path().filename() == "log" || entry.path().filename() == "ssh_host_ed25519_key") << entry.path();
  }
  std::filesystem::remove_all(state);
}

// As systemd hands the sockets over (Accept=no), each named for its protocol.
TEST(Daemon, ServesOnTheSocketsSystemdPasses) {
  const int telnet_port = testing::free_port(), ssh_port = testing::free_port();
  const std::string state = ::testing::TempDir() + "zepmorl-daemon-passed-" + std::to_string(getpid());
  std::filesystem::create_directories(state);
  struct Case {
    const char* names;
    bool serves;
  };
  // The names go to the sockets in the order of the -l options: the first is telnet both times,
  // the second ssh or, in the case that must fail, sftp.
  for (const Case& c : {Case{"telnet:ssh", true}, Case{"telnet:sftp", false}}) {
    SCOPED_TRACE(c.names);
    // It starts the daemon at the first connection, with only the environment given it.
    PtySession activator({.command = {"systemd-socket-activate", "-E", "STATE_DIRECTORY=" + state,
                                      "-l", "127.0.0.1:" + std::to_string(telnet_port),
                                      "-l", "127.0.0.1:" + std::to_string(ssh_port),
                                      std::string("--fdname=") + c.names, ZEPMORL_DAEMON_BINARY}});
    // The probe is itself a first connection, so it already starts the daemon.
    const auto give_up = Clock::now() + 5s;
    while (!testing::accepts(telnet_port) && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
    RawClient telnet(telnet_port);
    telnet.send(RawClient::agree_type_and_size("xterm", 80, 25));
    if (c.serves) {
      EXPECT_TRUE(telnet.read_until(callsign_prompt, 30s));
      RawClient ssh(ssh_port);
      EXPECT_TRUE(ssh.read_until("SSH-2.0-", 5s));
      // No --host-key is given here, so the folder comes from STATE_DIRECTORY.
      EXPECT_TRUE(std::filesystem::exists(state + "/ssh_host_ed25519_key"));
      // Without --accept the activator turns itself into the daemon by exec, so the signal reaches
      // the daemon.
      activator.send_signal(SIGTERM);
    } else {
      EXPECT_FALSE(telnet.read_until("ZEP MORL", 3s));
      const auto end = activator.wait_exit(5s);
      ASSERT_TRUE(end);
      const std::string said = activator.output() + activator.error_output();
      EXPECT_NE(said.find("must be named telnet or ssh"), std::string::npos) << said;
    }
    // The next case binds the same two ports, so this daemon has to be gone first.
    activator.wait_exit(5s);
  }
  std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace zepmorl
