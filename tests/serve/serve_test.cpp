// The show served by the stock daemons on loopback, through the real ssh and
// telnet clients on pseudo-terminals, and what a hostile client tries. One set
// of daemons serves every test; it needs root, since sshd does.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/served.hpp"
#include "harness/show_texts.hpp"
#include "harness/telnet_wire.hpp"
#include "support/pty_screen.hpp"
#include "support/host_key_question.hpp"
#include "support/line_mode_show.hpp"
#include "support/pty_session.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::Process;
using testing::PtySession;
using testing::row_text;
using testing::Served;
using testing::TelnetWire;
using testing::VtermReplay;

using harness::callsign_prompt;
using harness::credit_line;
using harness::name_prompt;
using harness::show_length;
// Both the daemons under test and the sizes of the floods follow from this number, so the tests
// keep their meaning when it changes, as long as it stays above per_source.
constexpr int max_sessions = 8;
// One source's share of the cap (the gate's, for both daemons together).
constexpr int per_source = 3;
constexpr char full_line[] = "the show is full, try again in a minute";
constexpr int session_limit_seconds = 40;
// sshd's ClientAliveInterval x (ClientAliveCountMax + 1) in deploy/zepmorl-sshd.conf is
// 40 s; measured, it took up to twice that after the session had gone quiet.
constexpr auto unanswered_client_bound = 90s;

// Set by ServedEnvironment before the first test and replaced during its TearDown. The helpers
// below read ports, account and uid through it, so they cannot be called before the daemons run.
Served* served = nullptr;

// Options for commands run through a shell. The user's own configuration and known hosts are left
// out, BatchMode keeps ssh from waiting for a password, and LogLevel=ERROR suppresses the notice
// about a newly added host key, which would otherwise end up in output that tests compare word for
// word.
std::string ssh_options() {
  return "-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
         "-o BatchMode=yes -p " + std::to_string(served->ssh_port);
}

// scp and sftp spell the port -P.
std::string scp_options() {
  std::string options = ssh_options();
  // Only the two characters of the option are replaced, so "-p 2222" becomes "-P 2222".
  return options.replace(options.find("-p "), 2, "-P");
}

// The same options as separate arguments, for a client on a pty. Extra options go before the
// destination, because ssh takes what follows it as a command to run. Tests rely on the positions:
// entry 1 is the terminal type and entry 2 the name of the client.
std::vector<std::string> ssh_command(std::vector<std::string> extra = {}) {
  std::vector<std::string> command = {"env", "TERM=xterm-direct", "ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                                      "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes",
                                      "-p", std::to_string(served->ssh_port)};
  command.insert(command.end(), extra.begin(), extra.end());
  command.push_back(served->account + "@127.0.0.1");
  return command;
}

// Keeps the layout of ssh_command, with the client's name at entry 2. The -b option picks the
// loopback address the connection comes from, which is how a test plays several visitors.
std::vector<std::string> telnet_command(const std::string& source = "127.0.0.1") {
  return {"env", "TERM=xterm-direct", "telnet", "-b", source, "127.0.0.1", std::to_string(served->telnet_port)};
}

std::set<pid_t> account_pids() {
  std::set<pid_t> pids;
  for (const Process& p : testing::processes_of(served->uid)) pids.insert(p.pid);
  return pids;
}

// The account's processes that were not there before.
std::set<pid_t> new_since(const std::set<pid_t>& before) {
  std::set<pid_t> added;
  for (pid_t pid : account_pids())
    if (!before.count(pid)) added.insert(pid);
  return added;
}

// Returns one show that is not in the earlier set, or 0 when there is none. The set has to be
// taken before the client starts, or its show counts as old.
pid_t new_show(const std::set<pid_t>& before) {
  for (pid_t pid : testing::shows_of(served->uid))
    if (!before.count(pid)) return pid;
  return 0;
}

// How long until none of these processes is left, up to the bound.
Clock::duration gone_after(const std::set<pid_t>& pids, Clock::duration bound) {
  const auto start = Clock::now();
  for (;;) {
    const bool left = std::any_of(pids.begin(), pids.end(), [](pid_t pid) { return testing::process(pid).has_value(); });
    // Past the bound the elapsed time is returned just the same, so the caller has to compare the
    // result with its own limit. An empty set returns at once.
    if (!left || Clock::now() - start > bound) return Clock::now() - start;
    std::this_thread::sleep_for(10ms);
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool row_starts(const VtermReplay& t, int row, const std::string& text) { return row_text(t, row).rfind(text, 0) == 0; }

// The served shows, their time bound and the daemon's process above it: any that runs as root.
// A process's environment but for the terminal type, which the show only draws by.
std::vector<std::string> environment_besides_term(pid_t pid) {
  auto entries = testing::environment_of(pid);
  std::erase_if(entries, [](const std::string& e) { return e.rfind("TERM=", 0) == 0; });
  return entries;
}

// Looks from two sides: for root's processes that run this service's copy of the program, and for
// root among the two processes above each of the account's shows. An empty list is the wanted
// result; otherwise each entry names the process for the failure message.
std::vector<std::string> shows_as_root() {
  std::vector<std::string> found;
  // The executable's path is compared, not just the name, so another program called zepmorl on the
  // same machine is not counted.
  const std::string copy = "/run/zepmorl-serve-" + served->account + "/zepmorl";
  for (const Process& p : testing::processes_of(0))
    if (std::error_code e; p.name == "zepmorl" && std::filesystem::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", e) == copy)
      found.push_back(std::to_string(p.pid) + " the show");
  for (pid_t show : testing::shows_of(served->uid)) {
    pid_t pid = show;
    // The first step up reaches the process that bounds the show's time, the second the daemon's
    // process. The climb stops early when a process has ended in the meantime.
    for (int up = 1; up <= 2; ++up) {
      const auto p = testing::process(pid);
      const auto parent = p ? testing::process(p->ppid) : std::nullopt;
      if (!parent) break;
      if (parent->uid == 0) found.push_back(std::to_string(parent->pid) + " " + parent->name + " above the show");
      pid = parent->pid;
    }
  }
  return found;
}

// The connection's last screen as the model draws it with the same answers.
const Screen& final_screen() {
  // The model is played once, on first use, and kept for the later tests. Its answers have to be
  // the ones the tests type, or no served screen can match it.
  static const auto model = testing::play_model("pa3xyz\rJan\r");
  return model->last;
}

// Plays the whole show through a client on a pty, its screens held against the model.
void play_through(std::vector<std::string> client) {
  // Taken before the client starts, so that everything the account runs beyond this set belongs to
  // the session.
  const auto before = account_pids();
  PtySession session({.command = std::move(client)});
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }, 20s))
      << session.output();

  // The prompt is already on the screen here, so the show must be running and a result of 0 is a
  // real failure.
  const pid_t show = new_show(before);
  ASSERT_NE(show, 0) << "no show runs as the account";
  EXPECT_EQ(shows_as_root(), std::vector<std::string>{});
  EXPECT_EQ(environment_besides_term(show), std::vector<std::string>{}) << "the show gets an environment";
  EXPECT_EQ(testing::environment_of(show), std::vector<std::string>{"TERM=xterm-direct"});
  // The window size, and its changes, come from the client.
  EXPECT_EQ(testing::terminal_size_of(show), (std::pair<int, int>{25, 80}));
  session.resize(30, 100);
  // The new size travels through the client and the daemon before it reaches the show's terminal,
  // so it is polled for instead of read once.
  const auto give_up = Clock::now() + 3s;
  while (testing::terminal_size_of(show) != std::pair<int, int>{30, 100} && Clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing::terminal_size_of(show), (std::pair<int, int>{30, 100}));
  // Back to 25 by 80, the size at which the last screen is held against the model.
  session.resize(25, 80);

  session.type("pa3xyz\r");
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_starts(t, 17, name_prompt); }, 10s));
  session.type("Jan\r");
  // The model's screen is awaited with the clock's cell left out, since the time shown there
  // differs between the two runs.
  const auto shown = session.wait_until(
      [](const VtermReplay& t) { return testing::shows(t, final_screen(), 25, 80, testing::clock_cell); },
      show_length + 30s);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(testing::screen_matches(session.screen(), final_screen(), 25, 80, testing::clock_cell));

  for (const char* line : {"Last login", "Could not chdir", "too many logins"})
    EXPECT_EQ(session.output().find(line), std::string::npos) << line;

  // Collected while the session still stands: after the key that ends it, the processes may be
  // gone before they can be listed.
  const auto session_processes = new_since(before);
  session.type(" ");
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_text(t, 1) == credit_line; }, 10s));
  const auto end = session.wait_exit(10s);
  ASSERT_TRUE(end) << "the client is still running after the show";
  EXPECT_TRUE(end->exited && end->status == 0) << *end;
  // Waits up to 5 s although only 2 s are allowed, so a slow end is reported with its measured
  // time.
  const auto gone = gone_after(session_processes, 5s);
  EXPECT_LE(gone, 2s) << "the session's processes outlived it by " << ms(gone) << " ms";
}

TEST(Serve, SshPlaysTheWholeShowAsTheAccount) { play_through(ssh_command()); }

TEST(Serve, TelnetPlaysTheWholeShowAsTheAccount) { play_through(telnet_command()); }

// ssh -T leaves the visitor's terminal in line mode: it echoes what is typed and
// sends it a line at a time. The show draws every answer once, where it was
// typed, paints over the echo, and a line ends it. With no terminal type sent,
// it draws in ASCII: the model's rows of ASCII alone are held against it.
TEST(Serve, SshWithoutATerminalPlaysAsTheVisitorsTerminalInLineModeShowsIt) {
  PtySession session({.command = ssh_command({"-T"})});
  testing::play_in_line_mode(session);
}

TEST(Serve, AFirstVisitorWhoTakesHalfAMinuteOverTheHostKeyGetsTheShow) {
  // The process id in the name and the removal beforehand give ssh a file without this host's key,
  // which makes it ask the question. The 32 s of waiting are below the 55 s at which the test of
  // silent connections allows sshd to close at the earliest.
  const std::string known_hosts = ::testing::TempDir() + "zepmorl-known-hosts-" + std::to_string(getpid());
  std::remove(known_hosts.c_str());
  testing::answer_the_host_key_question_late(served->ssh_port, served->account, known_hosts, 32s);
  std::remove(known_hosts.c_str());
}

TEST(Serve, SshGivesNoCommandSubsystemOrEnvironment) {
  const std::string target = " " + served->account + "@127.0.0.1";
  const std::string copy = ::testing::TempDir() + "zepmorl-serve-copied";
  struct Case {
    const char* name;
    std::string command;
    bool must_fail;
  };
  // The command prints INJECTED-42 only if a shell works out 6*7, so a mere echo of the command
  // line does not count as having run it. The last case offers the marker library through
  // LD_PRELOAD; loaded into any process whose output comes back, it would print its own line.
  const Case cases[] = {
      {"a command", "ssh " + ssh_options() + target + " 'echo INJECTED-$((6*7)); id'", false},
      {"a command on a terminal", "ssh -tt " + ssh_options() + target + " 'echo INJECTED-$((6*7)); id'", false},
      {"sftp", "echo 'ls -la /etc' | sftp -b - " + scp_options() + target,
       true},
      {"scp", "scp " + scp_options() + target + ":/etc/passwd " + copy,
       true},
      {"scp, old protocol",
       "scp -O " + scp_options() + target + ":/etc/passwd " + copy, true},
      {"an environment", "ssh -tt -o SetEnv=LD_PRELOAD=" ZEPMORL_PRELOAD_MARKER " -o SendEnv=LANG " + ssh_options() + target,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(copy.c_str());
    const auto result = testing::run(c.command, 5s);
    EXPECT_EQ(result.output.find("INJECTED-42"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("uid="), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("root:"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("PRELOADED-INTO-THE-SHOW"), std::string::npos) << result.output;
    EXPECT_FALSE(std::filesystem::exists(copy));
    // For the file transfers a failing exit is demanded too. For the other cases only the output
    // counts, since ssh may be playing the show until the time limit of the run.
    if (c.must_fail) {
      EXPECT_NE(result.status, 0) << result.output;
    }
  }
}

// Of what a client sends of its environment, COLORTERM alone reaches the show,
// and only where it says 24-bit colour; the show then draws its colours exact.
TEST(Serve, SshPassesOnAColortermThatSays24BitColourAndNothingElse) {
  struct Case {
    const char* name;
    std::string value;
    bool kept;
  };
  const Case cases[] = {
      {"truecolor", "truecolor", true},
      {"24bit", "24bit", true},
      {"another value", "256color", false},
      {"truecolor and more", "truecolor;$(id)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = account_pids();
    auto command = ssh_command({"-o", "SendEnv=COLORTERM"});
    // Replaces the xterm-direct of ssh_command, so that COLORTERM is what makes the difference
    // between the cases.
    command[1] = "TERM=xterm-256color";
    // Inserted ahead of the client's name, so env sets the variable for ssh, and SendEnv then
    // offers it to the server.
    command.insert(command.begin() + 2, "COLORTERM=" + c.value);
    PtySession session({.command = command});
    ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }, 20s))
        << session.output();
    const pid_t show = new_show(before);
    ASSERT_NE(show, 0);
    std::vector<std::string> expected{"TERM=xterm-256color"};
    // The comparison covers the order as well: the terminal type comes first and nothing may
    // follow COLORTERM. The third and fourth cases expect the terminal type alone.
    if (c.kept) expected.push_back("COLORTERM=" + c.value);
    EXPECT_EQ(testing::environment_of(show), expected);
    // "38;2;" begins the parameters of a 24-bit foreground colour, so it must be in the output
    // exactly when the variable was passed on.
    EXPECT_EQ(session.output().find("38;2;") != std::string::npos, c.kept) << "24-bit colour sequences";
  }
}

// A listener of the test's own that a forwarded connection would reach.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  // Port 0 lets the system pick a free port, which getsockname then reads back. Connections are
  // never accepted; they complete in the listen queue, which is enough to notice them.
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 8);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~Listener() { close(fd); }
  // A waiting connection makes the listening socket readable. As nothing takes it off the queue,
  // one that came before the call is seen too.
  bool reached(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
};

TEST(Serve, SshForwardsNothing) {
  Listener target;
  const std::string to = "127.0.0.1:" + std::to_string(target.port);
  {
    SCOPED_TRACE("a local forward");
    const int local = testing::free_port();
    // The ssh client itself opens the local port, whatever the server allows. Connecting to it
    // therefore succeeds, and only the listener behind the server can tell whether anything was
    // forwarded.
    PtySession client({.command = ssh_command({"-N", "-L", std::to_string(local) + ":" + to})});
    const auto give_up = Clock::now() + 10s;
    while (!testing::accepts(local) && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
    TelnetWire through(local);
    EXPECT_TRUE(through.connected());
    EXPECT_FALSE(target.reached(2s));
  }
  {
    SCOPED_TRACE("a remote forward");
    const int remote = testing::free_port();
    // ExitOnForwardFailure makes the client end with an error when the server declines the remote
    // port. Without it ssh would stay connected and the run would end at its time limit.
    const auto result = testing::run(
        "ssh -N -o ExitOnForwardFailure=yes -R " + std::to_string(remote) + ":" + to + " " + ssh_options() +
            " " + served->account + "@127.0.0.1", 10s);
    EXPECT_NE(result.status, 0) << result.output;
    EXPECT_FALSE(testing::accepts(remote));
  }
  {
    SCOPED_TRACE("the agent and X11");
    const std::string agent_socket = ::testing::TempDir() + "zepmorl-serve-agent-" + std::to_string(getpid());
    std::remove(agent_socket.c_str());
    const auto agent = testing::run("ssh-agent -a " + agent_socket, 5s);
    ASSERT_EQ(agent.status, 0) << agent.output;
    // The agent goes with this case, however it ends.
    struct AgentEnds {
      pid_t pid = 0;
      ~AgentEnds() {
        if (pid > 0) kill(pid, SIGTERM);
      }
    } agent_ends;
    if (const auto at = agent.output.find("SSH_AGENT_PID="); at != std::string::npos)
      agent_ends.pid = static_cast<pid_t>(std::atoi(agent.output.c_str() + at + 14));
    ASSERT_GT(agent_ends.pid, 0) << agent.output;
    // Something else on the machine may already listen on 6010. Its answer would look like a
    // forwarded display, so the check is left out in that case.
    const bool x11_port_taken = testing::accepts(6010);
    // Set in the test's own environment, from which the client inherits them, and taken out again
    // as soon as it has started, so later clients do not get them.
    setenv("SSH_AUTH_SOCK", agent_socket.c_str(), 1);
    setenv("DISPLAY", "127.0.0.1:70", 1);
    const auto before = account_pids();
    {
      PtySession client({.command = ssh_command({"-A", "-X"})});
      unsetenv("SSH_AUTH_SOCK");
      unsetenv("DISPLAY");
      ASSERT_TRUE(client.wait_until([](const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }, 20s));
      // sshd would make an agent socket in a folder of the account's and listen for X11 on 6010 and up.
      for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        struct stat s{};
        // Other users may have agent folders in /tmp; only one owned by the show's account would
        // come from this session.
        if (entry.path().filename().string().rfind("ssh-", 0) == 0 && stat(entry.path().c_str(), &s) == 0) {
          EXPECT_NE(s.st_uid, served->uid) << entry.path();
        }
      }
      if (!x11_port_taken) {
        EXPECT_FALSE(testing::accepts(6010));
      }
      const pid_t show = new_show(before);
      ASSERT_NE(show, 0);
      EXPECT_EQ(environment_besides_term(show), std::vector<std::string>{});
    }
    // It forked away from the shell that started it and says where it went.
    const auto said = agent.output.find("SSH_AGENT_PID=");
    ASSERT_NE(said, std::string::npos) << agent.output;
    kill(std::atoi(agent.output.c_str() + said + 14), SIGTERM);
    std::remove(agent_socket.c_str());
  }
}

TEST(Serve, TelnetEnvironmentChangesNothing) {
  // The marker does announce itself where it is preloaded.
  const auto control = testing::run("LD_PRELOAD=" ZEPMORL_PRELOAD_MARKER " /bin/true", 5s);
  ASSERT_NE(control.output.find("PRELOADED-INTO-THE-SHOW"), std::string::npos) << control.output;

  const auto before = account_pids();
  TelnetWire wire(served->telnet_port);
  // TelnetWire speaks the protocol itself and can offer variables the stock client would not send.
  // They are set before the first pump, which carries out the negotiation.
  wire.environment = {{"USER", "root"}, {"LD_PRELOAD", ZEPMORL_PRELOAD_MARKER}, {"LD_LIBRARY_PATH", "/tmp"},
                      {"SHELL", "/bin/sh"}, {"HOME", "/root"}};
  ASSERT_TRUE(wire.connected());
  wire.pump(20s, "Please Enter Your Callsign:");
  ASSERT_NE(wire.text().find("Please Enter Your Callsign:"), std::string::npos) << wire.text();
  EXPECT_EQ(wire.text().find("PRELOADED-INTO-THE-SHOW"), std::string::npos);
  EXPECT_EQ(shows_as_root(), std::vector<std::string>{});
  const pid_t show = new_show(before);
  ASSERT_NE(show, 0);
  // Every new process of the account is checked for these variables, not just the show, because a
  // preloaded library would already take effect in a process above it.
  for (pid_t pid : new_since(before)) {
    SCOPED_TRACE("process " + std::to_string(pid) + " " + testing::process(pid).value_or(Process{}).name);
    for (const std::string& entry : testing::environment_of(pid)) {
      EXPECT_NE(entry.rfind("LD_", 0), 0u) << entry;
      EXPECT_NE(entry, "USER=root");
    }
  }
  EXPECT_EQ(environment_besides_term(show), std::vector<std::string>{});
}

TEST(Serve, AVanishedClientLeavesNoProcessBehind) {
  for (auto client : {ssh_command(), telnet_command()}) {
    SCOPED_TRACE(client[2]);
    const auto before = account_pids();
    auto session = std::make_unique<PtySession>(testing::SessionOptions{.command = client});
    ASSERT_TRUE(session->wait_until([](const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }, 20s));
    const auto processes = new_since(before);
    // Without this check an empty set would count as gone at once and the test would prove
    // nothing.
    ASSERT_FALSE(processes.empty());
    std::map<pid_t, std::string> names;
    // The names are noted while the processes live; afterwards the system can no longer supply
    // them for the report.
    for (pid_t pid : processes) names[pid] = testing::process(pid).value_or(Process{}).name;
    // SIGKILL gives the client no chance to say goodbye, so the server has to notice the broken
    // connection by itself.
    session->send_signal(SIGKILL);
    const auto killed = Clock::now();
    session.reset();
    std::string each;
    // Sleeping is the loop's step: each round drops the processes that have ended and notes when,
    // until the set is empty or 5 s have passed.
    for (auto left = processes; !left.empty() && Clock::now() - killed < 5s; std::this_thread::sleep_for(5ms))
      for (auto it = left.begin(); it != left.end();)
        if (testing::process(*it)) {
          ++it;
        } else {
          each += " " + names[*it] + " " + std::to_string(static_cast<int>(ms(Clock::now() - killed))) + " ms,";
          it = left.erase(it);
        }
    const auto gone = Clock::now() - killed;
    std::cout << "[ measure  ] " << client[2] << ": the session's processes gone " << ms(gone)
              << " ms after its client was killed (" << each << ")\n";
    std::string left;
    for (pid_t pid : processes)
      if (const auto p = testing::process(pid)) left += " " + std::to_string(pid) + " " + names[pid] + " (now " + p->name + ")";
    // The bound is 2 s for all of them; whatever still lives after the full wait is named with its
    // number.
    EXPECT_LE(gone, 2s) << "still there:" << left;
  }
}

TEST(Serve, AFloodPastTheCapIsRefusedAndThePlayingSessionGoesOn) {
  const auto before = account_pids();
  PtySession playing({.command = ssh_command()});
  ASSERT_TRUE(playing.wait_until([](const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }, 20s));
  playing.type("pa3xyz\r");
  ASSERT_TRUE(playing.wait_until([](const VtermReplay& t) { return row_starts(t, 17, name_prompt); }, 10s));
  playing.type("Jan\r");

  std::vector<std::unique_ptr<TelnetWire>> flood;
  std::vector<Clock::duration> refused_after;
  std::size_t most_shows = 0;
  // From many sources, so that the overall cap is what holds.
  for (int i = 0; i < 3 * max_sessions; ++i) {
    const auto start = Clock::now();
    const std::string source = "127.0.1." + std::to_string(1 + i % 10);
    flood.push_back(std::make_unique<TelnetWire>(served->telnet_port, source.c_str()));
    TelnetWire& wire = *flood.back();
    // Returns early once the show's title arrives. A connection that is let in stays open in the
    // list and goes on holding its place.
    wire.pump(3s, "ZEP MORL");
    if (wire.closed_by_server()) refused_after.push_back(Clock::now() - start);
    most_shows = std::max(most_shows, testing::shows_of(served->uid).size());
  }
  EXPECT_LE(most_shows, static_cast<std::size_t>(max_sessions));
  // Of 24 connections at most 8 can hold a place at one time, and the playing session has one
  // already. Asking for just 8 refusals leaves room for places that come free during the flood.
  EXPECT_GE(refused_after.size(), static_cast<std::size_t>(max_sessions)) << "too few connections refused";
  for (auto after : refused_after) EXPECT_LE(after, 1500ms) << "a refused connection was held " << ms(after) << " ms";
  for (auto& wire : flood) {
    if (wire->closed_by_server()) {
      EXPECT_EQ(wire->text().find("ZEP MORL"), std::string::npos);
      // The refusal must be the whole of what was sent, with no piece of the show or of a login
      // before or after it.
      EXPECT_EQ(wire->text(), std::string(full_line) + "\r\n");
    }
  }
  // Past the cap, SSH gets no show either.
  const auto extra = testing::run("ssh -tt -b 127.0.1.20 " + ssh_options() + " " + served->account + "@127.0.0.1", 5s);
  EXPECT_EQ(extra.output.find("ZEP MORL"), std::string::npos) << extra.output;
  EXPECT_EQ(extra.output, std::string(full_line) + "\r\n");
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
  gone_after(new_since(before), 5s);
  TelnetWire later(served->telnet_port);
  later.pump(10s, "ZEP MORL");
  EXPECT_NE(later.text().find("ZEP MORL"), std::string::npos);
}

// Clients that stop reading: started with the daemons, looked at last.
struct Stalled {
  std::string name;
  std::unique_ptr<PtySession> client;
  std::set<pid_t> processes;
  pid_t show = 0;
  Clock::time_point stopped;
  // When the show and then the whole session were gone, seen from a thread of its own.
  std::atomic<Clock::rep> show_gone{0}, all_gone{0};
  std::thread watcher;

  // Starts the thread that records both times while other tests run. The show, the processes and
  // the moment of stopping have to be set before this call and left alone afterwards, since the
  // thread reads them without a lock. It also holds a pointer to the object, which is why a
  // Stalled stays in a unique_ptr and is not moved.
  void watch() {
    watcher = std::thread([this] {
      const auto give_up = stopped + 300s;
      const auto since = [this] { return (Clock::now() - stopped).count(); };
      while (Clock::now() < give_up && !all_gone) {
        // 0 means not gone yet; the first time the process is missed, the elapsed ticks are stored
        // and then kept.
        if (!show_gone && !testing::process(show)) show_gone = since();
        if (std::none_of(processes.begin(), processes.end(), [](pid_t p) { return testing::process(p).has_value(); }))
          all_gone = since();
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~Stalled() {
    // A value other than 0 ends the watcher's loop, so the join waits for one short sleep at most
    // and not for the rest of the 300 s.
    all_gone = 1;
    if (watcher.joinable()) watcher.join();
  }
};
std::vector<std::unique_ptr<Stalled>>* stalled = nullptr;

// From sources of their own, whose places the other tests do not share.
void stall_clients() {
  for (auto command : {ssh_command({"-b", "127.0.3.1"}), telnet_command("127.0.3.2")}) {
    const auto before = account_pids();
    auto s = std::make_unique<Stalled>();
    s->name = command[2];
    s->client = std::make_unique<PtySession>(testing::SessionOptions{.command = command});
    // A client that never shows the prompt is dropped here; the test that looks at the list
    // reports it by the count.
    if (!s->client->wait_until([](const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }, 20s)) continue;
    s->show = new_show(before);
    s->processes = new_since(before);
    // SIGSTOP freezes the client with its connection still open. To the server it is a visitor who
    // neither reads nor leaves.
    s->client->send_signal(SIGSTOP);
    s->stopped = Clock::now();
    s->watch();
    stalled->push_back(std::move(s));
  }
}

TEST(Serve, ClientsThatStopReadingAreCutOffInBoundedTime) {
  ASSERT_EQ(stalled->size(), 2u) << "the stalled sessions did not start";
  for (auto& s : *stalled) {
    SCOPED_TRACE(s->name);
    ASSERT_NE(s->show, 0);
    // The show ends at its time bound; sshd's side once the client has not
    // answered its keep-alives, which it starts sending when the session goes quiet.
    const auto show_bound = std::chrono::seconds(session_limit_seconds) + 7s;
    const auto all_bound = std::chrono::seconds(session_limit_seconds) + unanswered_client_bound;
    while (!s->all_gone && Clock::now() < s->stopped + all_bound) std::this_thread::sleep_for(50ms);
    const auto show_gone = Clock::duration(s->show_gone), all_gone = Clock::duration(s->all_gone);
    // A show that never ended would leave 0, which passes the upper bound below, so this is asked
    // separately.
    EXPECT_NE(s->show_gone, 0) << "the show of a stalled client still runs";
    EXPECT_LE(show_gone, show_bound);
    EXPECT_NE(s->all_gone, 0) << "the session of a stalled client is still there";
    for (pid_t pid : s->processes) EXPECT_FALSE(testing::process(pid)) << "process " << pid << " is left";
    std::cout << "[ measure  ] " << s->name << ", a client that stopped reading: its show gone after "
              << ms(show_gone) / 1000 << " s, the whole session after " << ms(all_gone) / 1000
              << " s (the show's bound: " << session_limit_seconds << " s)\n";
    // SIGKILL also ends a stopped process, so the client need not be woken first.
    s->client->send_signal(SIGKILL);
  }
}

// A visitor that holds a place: ssh -T, its input open and quiet, the show's first bytes come.
std::unique_ptr<PtySession> hold_place(const std::string& source) {
  auto held = std::make_unique<PtySession>(testing::SessionOptions{.command = ssh_command({"-T", "-b", source})});
  const auto give_up = Clock::now() + 15s;
  while (held->output().find("\x1b[") == std::string::npos && Clock::now() < give_up) held->pump(50ms);
  return held;
}

bool holds_the_show(const PtySession& held) { return held.output().find("\x1b[") != std::string::npos; }

// What a visitor from this source reads, the line ends made plain.
std::string visitor_reads(const std::string& how, const std::string& source) {
  if (how == "telnet") {
    TelnetWire wire(served->telnet_port, source.c_str());
    wire.pump(5s);
    return wire.closed_by_server() ? wire.text() : "(still open) " + wire.text();
  }
  auto result = testing::run("ssh " + how + " -b " + source + " " + ssh_options() + " " + served->account + "@127.0.0.1", 8s);
  std::erase(result.output, '\r');
  return result.output;
}

TEST(Serve, PastACapAVisitorReadsOneLineAndThePlayingShowsGoOn) {
  const std::string refusal = std::string(full_line) + "\n";
  // One source's share taken, with and without a terminal.
  std::vector<std::unique_ptr<PtySession>> held;
  // One session without a terminal and two with one come from the same address, which takes its
  // whole share of three. The cases that follow must then be refused although other places may
  // still be free.
  held.push_back(hold_place("127.0.2.1"));
  for (int i = 1; i < per_source; ++i) {
    held.push_back(std::make_unique<PtySession>(
        testing::SessionOptions{.command = ssh_command({"-tt", "-b", "127.0.2.1"})}));
    ASSERT_TRUE(held.back()->wait_until([](const VtermReplay& t) { return row_text(t, 1).size() > 0; }, 15s));
  }
  ASSERT_TRUE(holds_the_show(*held.front())) << "a -T session got no show: " << held.front()->output();
  struct Case {
    const char* name;
    std::string how, source;
  };
  const Case share_taken[] = {
      {"ssh -T from the source whose share is taken", "-T", "127.0.2.1"},
      {"ssh -tt from it", "-tt", "127.0.2.1"},
      {"telnet from it", "telnet", "127.0.2.1"},
  };
  for (const Case& c : share_taken) {
    SCOPED_TRACE(c.name);
    const std::string read = visitor_reads(c.how, c.source);
    EXPECT_EQ(read, c.how == "telnet" ? std::string(full_line) + "\r\n" : refusal);
  }
  // Another source still gets in, up to the overall cap, which then holds for everyone.
  int admitted = 0;
  // Eight further addresses with one visitor each. With the three places already held that makes
  // 11 tries for 8 places, so the cap is reached before the addresses run out, and the loop ends
  // at the first refusal.
  for (int i = 2; i < 2 + max_sessions; ++i) {
    auto next = hold_place("127.0.2." + std::to_string(i));
    if (!holds_the_show(*next)) {
      EXPECT_NE(next->output().find(full_line), std::string::npos) << next->output();
      break;
    }
    ++admitted;
    held.push_back(std::move(next));
  }
  EXPECT_GE(admitted, 1) << "one source took the whole cap";
  EXPECT_LE(static_cast<int>(testing::shows_of(served->uid).size()), max_sessions);
  // This address holds nothing, so only the overall cap can refuse it.
  const Case overall_taken[] = {
      {"ssh -T once the cap is taken", "-T", "127.0.2.100"},
      {"ssh -tt once the cap is taken", "-tt", "127.0.2.100"},
      {"telnet once the cap is taken", "telnet", "127.0.2.100"},
  };
  for (const Case& c : overall_taken) {
    SCOPED_TRACE(c.name);
    const std::string read = visitor_reads(c.how, c.source);
    EXPECT_EQ(read, c.how == "telnet" ? std::string(full_line) + "\r\n" : refusal);
    // Lines a login, or a failed start of a process, would print; the refusal has to come without
    // them.
    for (const char* line : {"Last login", "Could not chdir", "Forkpty", "fork", "too many logins"})
      EXPECT_EQ(read.find(line), std::string::npos) << line;
  }
  // The sessions that hold places play on.
  for (auto& h : held) {
    h->pump(300ms);
    // A wait of 0 ms only asks whether the client has ended, and an exit status in the answer
    // means that it has.
    EXPECT_FALSE(h->wait_exit(0ms)) << "a playing session ended";
  }
}

TEST(Serve, ConnectionsWithoutASessionAreClosedWithinSeconds) {
  const std::string master = ::testing::TempDir() + "zepmorl-serve-master-" + std::to_string(getpid());
  // Three ways of logging in without opening a session: plain, with a forward and as a master for
  // shared connections. Each would otherwise occupy the server without showing anything.
  const std::string cases[] = {"-N", "-N -L " + std::to_string(testing::free_port()) + ":127.0.0.1:9",
                               "-N -M -S " + master};
  for (const std::string& options : cases) {
    SCOPED_TRACE(options);
    const auto start = Clock::now();
    // ServerAliveInterval=1 has the client ask for a sign of life every second on a quiet link, so
    // the connection has to be closed even though messages still pass.
    const auto result = testing::run("ssh " + options + " -o ServerAliveInterval=1 " + ssh_options() + " " +
                                         served->account + "@127.0.0.1", 30s);
    const auto held = Clock::now() - start;
    std::cout << "[ measure  ] ssh " << options << ": closed after " << ms(held) << " ms\n";
    // Let in, then closed by the server for holding no session.
    EXPECT_GE(held, 3s) << result.output;
    EXPECT_LE(held, 9s) << result.output;
    EXPECT_NE(result.status, 0);
  }
  std::remove(master.c_str());
}

// Connections that send nothing at all: opened with the daemons, looked at later.
struct Silent {
  std::string name;
  int fd = -1;
  Clock::time_point opened;
  std::atomic<Clock::rep> closed_after{0};
  std::thread watcher;
  // Connects at once and leaves the rest to a thread, which throws away whatever the server says
  // first and notes when the connection ends. If 90 s pass without a byte or an end, the thread
  // gives up and the time stays 0.
  Silent(std::string n, int port, const char* source) : name(std::move(n)) {
    fd = testing::connect_loopback(port, source).fd;
    opened = Clock::now();
    watcher = std::thread([this] {
      char buffer[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 90'000) <= 0) return;
        if (read(fd, buffer, sizeof buffer) <= 0) break;
      }
      closed_after = (Clock::now() - opened).count();
    });
  }
  ~Silent() {
    // The shutdown wakes a thread still waiting in poll. The descriptor is closed only after the
    // join, so the thread never polls a number that has been given to another file.
    shutdown(fd, SHUT_RDWR);
    if (watcher.joinable()) watcher.join();
    close(fd);
  }
};
std::vector<std::unique_ptr<Silent>>* silent = nullptr;

TEST(Serve, SilentConnectionsAreClosedAtTheirGraceTime) {
  // sshd's LoginGraceTime (a minute, for a first visitor's host-key question); the gate's bound on telnet's options.
  const std::pair<std::chrono::seconds, std::chrono::seconds> bounds[] = {{55s, 75s}, {25s, 40s}};
  ASSERT_EQ(silent->size(), 2u);
  // The bounds go by position: ServedEnvironment opens the ssh connection first and the telnet one
  // second.
  for (std::size_t i = 0; i < 2; ++i) {
    Silent& s = *(*silent)[i];
    SCOPED_TRACE(s.name);
    while (!s.closed_after && Clock::now() < s.opened + 85s) std::this_thread::sleep_for(50ms);
    ASSERT_NE(s.closed_after, 0) << "still open after 85 s";
    const auto after = Clock::duration(s.closed_after);
    std::cout << "[ measure  ] " << s.name << ", a connection that sends nothing: closed after " << ms(after) << " ms\n";
    // The lower bound matters too: closing sooner would cut off a visitor who is still answering
    // the host key question.
    EXPECT_GE(after, bounds[i].first);
    EXPECT_LE(after, bounds[i].second);
  }
}

// CPU seconds a process has used, from /proc/PID/stat.
double cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text(std::istreambuf_iterator<char>(file), {});
  // The program's name stands in parentheses and may itself hold blanks or parentheses, so the
  // fields are counted from the last closing one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // The first field read is the third of the file, so indices 11 and 12 are fields 14 and 15: the
  // ticks spent in user mode and in the kernel.
  for (int i = 0; i < 13 && fields >> field; ++i)
    if (i >= 11) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(Serve, AStormOfWindowResizesIsRepaintedAtTheShowsOwnPace) {
  const auto before = account_pids();
  // The emulated screen is larger than any size the storm sets, which goes up to 44 rows and 119
  // columns.
  PtySession session({.screen_rows = 50, .screen_columns = 130, .command = ssh_command()});
  ASSERT_TRUE(session.wait_until([](const VtermReplay& t) { return row_starts(t, 16, callsign_prompt); }, 20s));
  const pid_t show = new_show(before);
  ASSERT_NE(show, 0);
  // One repaint's bytes.
  session.pump(300ms);
  auto mark = session.output().size();
  // The largest size of the storm, so the repaint measured here is a fair unit for those that
  // follow.
  session.resize(44, 119);
  session.pump(500ms);
  const auto one_repaint = session.output().size() - mark;
  ASSERT_GT(one_repaint, 200u) << "a resize brought no repaint";

  const double cpu_before = cpu_seconds(show);
  mark = session.output().size();
  const auto start = Clock::now();
  constexpr int resizes = 3000;
  constexpr std::chrono::microseconds storm = 3s;
  for (int i = 0; i < resizes; ++i) {
    session.resize(25 + i % 20, 80 + i % 40);
    // Each resize has its own deadline counted from the start, 1 ms apart, so a late one does not
    // delay the rest. Pumping in between keeps the client's output read.
    for (const auto next = start + storm * (i + 1) / resizes; Clock::now() < next;) session.pump(next - Clock::now());
  }
  session.pump(500ms);
  const auto lasted = Clock::now() - start;
  const auto bytes = session.output().size() - mark;
  const double cpu = cpu_seconds(show) - cpu_before;
  std::cout << "[ measure  ] " << resizes << " resizes in " << ms(lasted) << " ms: " << bytes / one_repaint
            << " repaints' worth of output, the show's CPU " << cpu << " s\n";
  // At most one repaint every 50 ms (with room for repaints of other sizes), the last size's at the end.
  const auto most = static_cast<std::size_t>(lasted / 50ms) * 3 / 2 + 3;
  // About 3.5 s of storm and waiting give 70 intervals of 50 ms, and 70 * 3 / 2 + 3 allows 108
  // repaints for 3000 resizes.
  EXPECT_LE(bytes, most * one_repaint);
  // The last round has i = 2999, which gives 25 + 19 = 44 rows and 80 + 39 = 119 columns. Skipping
  // sizes in between is fine, but the final one has to arrive.
  EXPECT_EQ(testing::terminal_size_of(show), (std::pair<int, int>{25 + (resizes - 1) % 20, 80 + (resizes - 1) % 40}));
}

TEST(Serve, TheAccountIsLockedAndItsHomeIsTheRootFolder) {
  const passwd* entry = getpwnam(served->account.c_str());
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->pw_dir, "/");
  // The second field holds the password hash. One that starts with ! or * matches no password, so
  // the account cannot be entered with one.
  const auto shadow = testing::run("getent shadow " + served->account + " | cut -d: -f2", 5s);
  ASSERT_FALSE(shadow.output.empty());
  EXPECT_TRUE(shadow.output[0] == '!' || shadow.output[0] == '*') << shadow.output;
  // Root may become any user without a password, so the attempt is made as nobody.
  const auto su = testing::run("runuser -u nobody -- su " + served->account + " -c 'echo GOT-IN'", 10s);
  EXPECT_EQ(su.output.find("GOT-IN"), std::string::npos) << su.output;
  EXPECT_NE(su.status, 0);
}

// A client given localhost tries ::1 first: both loopback addresses serve the show.
TEST(Serve, BothLoopbackAddressesServeTheShow) {
  // The kernel lists addresses as 32 hex digits, so 31 zeros and a 1 on lo is ::1.
  if (testing::run("grep -q -i '^0\\{31\\}1 .* lo$' /proc/net/if_inet6", 5s).status != 0)
    GTEST_SKIP() << "this system's loopback has no ::1";
  const auto ssh = testing::run("ssh -tt " + ssh_options() + " " + served->account + "@::1", 8s);
  EXPECT_NE(ssh.output.find("ZEP MORL"), std::string::npos) << ssh.output;
  // telnetd's first bytes are its option negotiation.
  const auto telnet = testing::run(
      "timeout 3 bash -c 'exec 3<>/dev/tcp/::1/" + std::to_string(served->telnet_port) + "; head -c 3 <&3 | od -An -tu1'", 5s);
  // 255 is the byte that starts every telnet command; od prints it as a blank and three digits.
  EXPECT_EQ(telnet.output.substr(0, 4), " 255") << telnet.output;
}

TEST(Serve, ServingFailsWithTheOptionToChangeATakenPort) {
  Listener taken;
  for (const std::string option : {"--ssh", "--telnet"}) {
    SCOPED_TRACE(option);
    const int other = testing::free_port();
    // The option under test gets the port the listener holds and the other daemon a free one, so
    // the error can only be about that option.
    const int ssh = option == "--ssh" ? taken.port : other, telnet = option == "--ssh" ? other : taken.port;
    const auto start = Clock::now();
    const auto result = testing::run(std::string(ZEPMORL_SERVE_SCRIPT) + " --program " ZEPMORL_BINARY " --ssh " +
                                         std::to_string(ssh) + " --telnet " + std::to_string(telnet) + " --keys " +
                                         ::testing::TempDir() + "zepmorl-serve-keys-" + std::to_string(getpid()) +
                                         " --max-sessions " + std::to_string(max_sessions) + " --per-source " +
                                         std::to_string(per_source) + " --account " + served->account, 30s);
    EXPECT_EQ(result.status, 1) << result.output;
    // The message has to name both the option that changes the port and the port that is taken,
    // and nothing may announce a running show.
    EXPECT_NE(result.output.find(option + " PORT"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(":" + std::to_string(taken.port)), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("serving the show"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("telnet localhost"), std::string::npos) << result.output;
    EXPECT_LE(Clock::now() - start, 20s);
    EXPECT_FALSE(testing::accepts(other)) << "the other daemon was left running";
  }
  // The served run it shared the account with goes on.
  TelnetWire wire(served->telnet_port);
  wire.pump(10s, "ZEP MORL");
  EXPECT_NE(wire.text().find("ZEP MORL"), std::string::npos);
}

// Starts the daemons once for all tests and checks their end. SetUp also opens the stalled and
// silent connections, whose long waits then pass while other tests run. TearDown stops the
// service, looks for leftovers, starts it a second time with the same keys and stops it again.
class ServedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    keys_ = ::testing::TempDir() + "zepmorl-serve-keys-" + std::to_string(getpid());
    log_ = ::testing::TempDir() + "zepmorl-serve-" + std::to_string(getpid()) + ".log";
    served = new Served(keys_, max_sessions, session_limit_seconds, log_, {}, per_source);
    ASSERT_TRUE(served->ready()) << "the daemons did not start; their log, " << log_ << ":\n" << log();
    stalled = new std::vector<std::unique_ptr<Stalled>>;
    stall_clients();
    silent = new std::vector<std::unique_ptr<Silent>>;
    silent->push_back(std::make_unique<Silent>("ssh", served->ssh_port, "127.0.3.3"));
    silent->push_back(std::make_unique<Silent>("telnet", served->telnet_port, "127.0.3.3"));
    // Their processes are there before any test counts the account's.
    std::this_thread::sleep_for(1s);
  }

  void TearDown() override {
    if (stalled) {
      // The clients go before the service is stopped; deleting the list then joins their watcher
      // threads.
      for (auto& s : *stalled) s->client->send_signal(SIGKILL);
      delete stalled;
      stalled = nullptr;
    }
    delete silent;
    silent = nullptr;
    // A process of the account that the run did not start outlives it.
    const std::string account = served->account;
    // The child becomes a sleeping process under the show's account, one the service knows nothing
    // about. If the program cannot be started, _exit ends the child without running the test
    // program's own exit handlers.
    const pid_t foreign = fork();
    if (foreign == 0) {
      execlp("setpriv", "setpriv", ("--reuid=" + account).c_str(), ("--regid=" + account).c_str(), "--clear-groups",
             "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Gives the child time to switch to the account, so that it is there under that uid when the
    // service stops.
    std::this_thread::sleep_for(300ms);
    stop_and_check_nothing_is_left(foreign);
    EXPECT_TRUE(testing::process(foreign)) << "the run ended a process it had not started";
    kill(foreign, SIGKILL);
    // Collects the child's exit status, so no zombie under the account's uid remains for the
    // second check.
    waitpid(foreign, nullptr, 0);
    // Nothing the first run left breaks a second one.
    served = new Served(keys_, max_sessions, session_limit_seconds, log_, {}, per_source);
    EXPECT_TRUE(served->ready()) << "a second run did not start:\n" << log();
    TelnetWire wire(served->telnet_port);
    wire.pump(10s, "ZEP MORL");
    EXPECT_NE(wire.text().find("ZEP MORL"), std::string::npos) << "a second run serves no show";
    stop_and_check_nothing_is_left();
    // The last run took the account and its PAM service away with it.
    EXPECT_EQ(getpwnam(account.c_str()), nullptr);
    EXPECT_FALSE(std::filesystem::exists("/etc/pam.d/zepmorl-serve-" + account));
    std::filesystem::remove_all(keys_);
  }

 private:
  std::string log() {
    std::ifstream file(log_);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  // Stops the service and checks that its ports are closed and its account runs nothing more. The
  // optional argument names one process that is allowed to stay; 0 spares none. Afterwards the
  // global pointer is null until a new service is created.
  void stop_and_check_nothing_is_left(pid_t spared = 0) {
    // Copied first, because the object that holds them is deleted before the checks need them.
    const uid_t uid = served->uid;
    const int ssh_port = served->ssh_port, telnet_port = served->telnet_port;
    const auto status = served->stop();
    // 143 is 128 + 15, the shell's way of reporting an end by SIGTERM.
    EXPECT_EQ(status, 143) << "SIGTERM should end it, and nothing else; its log:\n" << log();
    delete served;
    served = nullptr;
    EXPECT_FALSE(testing::accepts(ssh_port));
    EXPECT_FALSE(testing::accepts(telnet_port));
    // With uid 0 every process of root would count as left over, so the search is skipped.
    if (uid != 0) {
      const auto give_up = Clock::now() + 2s;
      const auto left = [&] {
        auto found = testing::processes_of(uid);
        std::erase_if(found, [&](const Process& p) { return p.pid == spared; });
        return found;
      };
      while (!left().empty() && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
      for (const Process& p : left()) ADD_FAILURE() << "left running: " << p.pid << " " << p.name;
    }
  }

  std::string keys_, log_;
};

}  // namespace
}  // namespace zepmorl

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) {
    std::cout << "skipped: serving needs root (sshd runs as root and drops to the account zepmorl)\n";
    // 77 is the exit status that Automake's test driver takes as skipped rather than failed.
    return 77;
  }
  // A chroot made in a private folder can have a root that only root may enter;
  // there no unprivileged account can run anything, the show included.
  struct stat root_folder {};
  if (stat("/", &root_folder) == 0 && (root_folder.st_mode & S_IXOTH) == 0) {
    std::cout << "skipped: the root folder is closed to other users (mode "
              << std::oct << (root_folder.st_mode & 07777) << std::dec << "), so the account cannot run the show\n";
    return 77;
  }
  // A daemon that is not installed counts as a failure, not as a skip, so a machine that is only
  // half set up does not pass unnoticed.
  for (const char* daemon : {"/usr/sbin/sshd", "/usr/sbin/telnetd", "/usr/bin/systemd-socket-activate"})
    if (access(daemon, X_OK) != 0) {
      std::cout << "failed: " << daemon << " is missing (scripts/setup serve installs it)\n";
      return 1;
    }
  ::testing::AddGlobalTestEnvironment(new zepmorl::ServedEnvironment);
  // Runs the registered environment's SetUp, the tests and then its TearDown. GoogleTest owns that
  // environment object, so it is not deleted here.
  return RUN_ALL_TESTS();
}
