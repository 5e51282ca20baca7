// zepmorl-daemon against one hostile visitor: whatever a single client sends
// or withholds costs the daemon little memory, slows only that client, and
// ends its own visit with a line; the others' shows play on as before.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon_process.hpp"
#include "daemon/limits.hpp"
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
using testing::PtySession;
using testing::RawClient;
using testing::callsign_prompt, testing::flood_line, testing::idle_line, testing::ssh_options, testing::with;

// Short bounds, so that a visitor who is cut off goes within seconds. The tests open several
// connections at once from one machine, so the bound per source is set well above their number.
const std::vector<std::string> test_bounds = {"--grace", "2", "--stall", "2", "--per-source", "64"};

// A field of /proc/PID/status in KiB: VmRSS now, VmHWM its peak.
long status_kib(pid_t pid, const std::string& field) {
  // A line such as "VmRSS:   5120 kB" gives 5120: stol skips the blanks after the colon and stops
  // before the unit.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  // No such process, or no such field in its status.
  return -1;
}

// Steps on by one character after each find, so overlapping places count too: "aa" is in "aaa"
// twice.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps what was freed in its quarantine and grows its shadow
// with the heap, by amounts that differ between its releases: the daemon's
// memory is held to its bounds in the optimised build only.
constexpr bool memory_is_the_daemons_own = false;
#else
// Only the assertions on memory depend on this; the figures are measured and printed in both
// builds.
constexpr bool memory_is_the_daemons_own = true;
#endif

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Pours bytes in until the daemon closes the connection, or the bound passes.
bool pour_until_closed(RawClient& client, std::chrono::milliseconds bound) {
  const std::string chunk(64 * 1024, 'a');
  const auto give_up = Clock::now() + bound;
  while (Clock::now() < give_up) {
    // A failed send is not yet the answer: the daemon's last line may still be waiting to be read,
    // so the loop is left for the longer read below.
    if (!client.send(chunk)) break;
    // The text never comes. The call is there to take in what the daemon sends for a millisecond,
    // so that its output does not back up and its close is noticed.
    client.read_until("never said", 1ms);
    if (client.closed()) return true;
  }
  client.read_until("never said", 2s);
  return client.closed();
}

TEST(HostileVisitor, InputFloodsAtEveryStageAreLetGoWithALineAndCostLittleMemory) {
  DaemonProcess daemon(test_bounds);
  {
    // What a first show costs (terminfo, the renderer's tables) is not the floods'.
    RawClient warm(daemon.telnet_port);
    warm.send(RawClient::agree_type_and_size("xterm-256color", 80, 25));
    ASSERT_TRUE(warm.read_until("ZEP MORL", 10s));
  }
  // Time for the daemon to finish with the first visitor before its memory is taken as the
  // starting point.
  std::this_thread::sleep_for(200ms);
  const long before = status_kib(daemon.pid(), "VmRSS");
  // The peak only ever rises, so what the first show cost is in it already. This value serves the
  // printed figure; the assertion below measures from the resident size instead, which is the
  // stricter of the two.
  const long peak_before = status_kib(daemon.pid(), "VmHWM");
  struct Stage {
    const char* name;
    std::string first;       // sent before the flood
    // Null means the flood starts at once, without waiting for any output.
    const char* wait_for;    // what the show has shown before the flood starts
  };
  const Stage stages[] = {
      {"a client that never negotiates", "", nullptr},
      {"at the title card", RawClient::agree_type_and_size("xterm", 80, 25), "ZEP MORL"},
      {"at the first prompt", RawClient::agree_type_and_size("xterm", 80, 25), callsign_prompt},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    RawClient client(daemon.telnet_port);
    // The client that never negotiates sends nothing here: the flood is the first the daemon hears
    // of it.
    if (!stage.first.empty()) client.send(stage.first);
    if (stage.wait_for) {
      ASSERT_TRUE(client.read_until(stage.wait_for, 30s));
    }
    const auto started = Clock::now();
    EXPECT_TRUE(pour_until_closed(client, 10s));
    // The close alone is not enough, since a dropped connection would look the same. The visitor
    // must have been told why. On failure only the size is printed, not the whole show.
    EXPECT_NE(client.received().find(flood_line), std::string::npos) << client.received().size();
    std::cout << "[ measure  ] " << stage.name << ": let go " << ms(Clock::now() - started) << " ms into the flood\n";
  }
  {
    SCOPED_TRACE("ssh -tt < /dev/zero");
    // The doubled -t asks for a terminal although the input is no terminal, so the flood goes to
    // the show as keys.
    const auto flood = testing::run("ssh -tt " + ssh_options(daemon) + " visitor@127.0.0.1 < /dev/zero", 20s);
    EXPECT_NE(flood.output.find(flood_line), std::string::npos) << flood.output.size();
    EXPECT_NE(flood.status, -1) << "the flooding client was still connected at the bound";
  }
  std::this_thread::sleep_for(300ms);
  const long after = status_kib(daemon.pid(), "VmRSS");
  const long peak = status_kib(daemon.pid(), "VmHWM");
  std::cout << "[ measure  ] daemon RSS " << before << " KiB before the floods, peak growth " << peak - peak_before
            << " KiB, " << after << " KiB after\n";
  if (memory_is_the_daemons_own) {
    EXPECT_LT(peak - before, 16 * 1024) << "KiB of peak growth over all the floods";
    EXPECT_LT(after - before, 4 * 1024) << "KiB kept once the flooders were gone";
  }
  // Needed for the bounds above as well: a daemon that had died would give -1 for its memory and
  // pass them both.
  ASSERT_TRUE(daemon.running()) << daemon.log();
}

// Several telnet visitors on the one worker thread: their first bytes and the
// time to their first prompt, with or without SSH visitors pouring input beside them.
struct Timings {
  // The worst of all the visitors, so that one who was held up is not hidden by an average.
  double worst_first_byte_ms = 0, worst_prompt_ms = 0;
};

// All connect and negotiate before any is read, so the daemon has them at the same time. They are
// then read in turn, and a later visitor's time may include the wait for an earlier one.
Timings telnet_visitors(const DaemonProcess& daemon, int n) {
  std::vector<std::unique_ptr<RawClient>> visitors;
  std::vector<Clock::time_point> arrived;
  for (int i = 0; i < n; ++i) {
    visitors.push_back(std::make_unique<RawClient>(daemon.telnet_port));
    visitors.back()->send(RawClient::agree_type_and_size("xterm-256color", 80, 25));
    // The clock starts once the connection stands and the negotiation is sent, so connecting is
    // not counted.
    arrived.push_back(Clock::now());
  }
  Timings t;
  for (int i = 0; i < n; ++i) {
    // The first frame opens with the modes the show takes.
    EXPECT_TRUE(visitors[static_cast<std::size_t>(i)]->read_until("\x1b[?25l", 30s));
    t.worst_first_byte_ms = std::max(t.worst_first_byte_ms, ms(Clock::now() - arrived[static_cast<std::size_t>(i)]));
  }
  // A second pass over the same connections, still timed from each one's arrival.
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(visitors[static_cast<std::size_t>(i)]->read_until(callsign_prompt, 60s));
    t.worst_prompt_ms = std::max(t.worst_prompt_ms, ms(Clock::now() - arrived[static_cast<std::size_t>(i)]));
  }
  return t;
}

TEST(HostileVisitor, FloodingSshVisitorsSlowOnlyThemselves) {
  // With one worker the floods and the telnet visitors must share it; with more, a flood could
  // land beside them and slow nobody.
  DaemonProcess daemon(with(test_bounds, {"--workers", "1"}));
  const Timings quiet = telnet_visitors(daemon, 6);
  // Two floods at all times: each flooder is let go, and another takes its place.
  std::atomic<bool> flooding{true};
  std::atomic<int> floods{0};
  std::vector<std::thread> flooders;
  for (int i = 0; i < 2; ++i)
    flooders.emplace_back([&] {
      // The flag is looked at only between two runs, so after it is cleared a flooder may go on
      // until its ssh ends or the 15 seconds pass.
      while (flooding) {
        // The exec puts ssh in the shell's place, so no shell stands between the test and the
        // client it may have to end.
        testing::run("exec ssh -tt " + ssh_options(daemon) + " visitor@127.0.0.1 < /dev/zero > /dev/null 2>&1", 15s);
        ++floods;
      }
    });
  // Lets both floods connect and start pouring before the visitors are timed beside them.
  std::this_thread::sleep_for(500ms);
  const Timings busy = telnet_visitors(daemon, 6);
  // Cleared before the joins, which would otherwise never return.
  flooding = false;
  for (auto& t : flooders) t.join();
  std::cout << "[ measure  ] worst first byte " << quiet.worst_first_byte_ms << " ms quiet, " << busy.worst_first_byte_ms
            << " ms beside " << floods << " SSH floods; first prompt " << quiet.worst_prompt_ms << " and "
            << busy.worst_prompt_ms << " ms\n";
  // Counts floods that have ended, not those begun. Without one, the two timings would say nothing
  // about flooding.
  EXPECT_GT(floods.load(), 0);
  // Bounds for a loaded machine: a flooder that held the worker made these seconds.
  EXPECT_LT(busy.worst_first_byte_ms, 1000);
  // Relative to the quiet run, because the show itself takes its time before the prompt: after
  // 5000 ms quiet, anything under 6000 passes.
  EXPECT_LT(busy.worst_prompt_ms, quiet.worst_prompt_ms + 1000);
  ASSERT_TRUE(daemon.running()) << daemon.log();
}

TEST(HostileVisitor, OnlyCheapKeyExchangesAndAeadCiphersAreOffered) {
  DaemonProcess daemon(test_bounds);
  struct Case {
    const char* option;
    const char* refusal;  // empty: the client gets in
  };
  // Each option replaces the client's own list, so ssh has nothing else to fall back on and the
  // daemon must take what is named or refuse.
  const Case cases[] = {
      {"-o KexAlgorithms=diffie-hellman-group18-sha512", "no matching key exchange method"},
      {"-o KexAlgorithms=diffie-hellman-group16-sha512", "no matching key exchange method"},
      {"-o KexAlgorithms=diffie-hellman-group-exchange-sha256", "no matching key exchange method"},
      {"-o Ciphers=aes128-ctr,aes256-cbc", "no matching cipher"},
      {"-o HostKeyAlgorithms=rsa-sha2-512", "no matching host key type"},
      {"-o KexAlgorithms=curve25519-sha256 -o Ciphers=aes128-gcm@openssh.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // At ssh's own log level, which says what could not be agreed on.
    const auto tried = testing::run("ssh -tt -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                                    "-o BatchMode=yes -p " + std::to_string(daemon.ssh_port) + " " + c.option +
                                        " visitor@127.0.0.1",
                                    5s);
    if (*c.refusal) {
      // Both sides find that nothing matches: when the daemon's close comes first, the client says only that.
      const bool said = tried.output.find(c.refusal) != std::string::npos ||
                        tried.output.find("Connection closed by 127.0.0.1") != std::string::npos;
      EXPECT_TRUE(said) << tried.output;
      EXPECT_EQ(tried.output.find("ZEP MORL"), std::string::npos);
      // The status ssh gives for a failure of its own, as against one passed on from the far side.
      EXPECT_EQ(tried.status, 255);
    } else {
      // The status is not checked here, since a client that got in may still be watching the show
      // when the bound ends it.
      EXPECT_NE(tried.output.find("ZEP MORL"), std::string::npos) << tried.output.substr(0, 300);
    }
  }
}

TEST(HostileVisitor, AResizeRepaintsAndAStormOfThemCostsOneRepaintAnInterval) {
  DaemonProcess daemon(test_bounds);
  {
    SCOPED_TRACE("the size given while negotiating draws the title card once");
    RawClient sized(daemon.telnet_port), unsized(daemon.telnet_port);
    sized.send(RawClient::agree_type_and_size("xterm-256color", 80, 25));
    // Option 24 is the terminal type and 31 the window size, so this client names its type and
    // declines to give a size. The zero byte is added as a string of one character because a
    // literal would end at it.
    unsized.send(RawClient::will(24) + RawClient::sub(24, std::string(1, '\0') + "xterm-256color") + RawClient::wont(31));
    ASSERT_TRUE(sized.read_until(callsign_prompt, 30s));
    ASSERT_TRUE(unsized.read_until(callsign_prompt, 30s));
    // Five in a hundred are allowed over the unsized client: against 20000 bytes, up to 21000. A
    // title card drawn a second time would go past that.
    EXPECT_LT(sized.received().size(), unsized.received().size() * 21 / 20);
  }
  RawClient client(daemon.telnet_port);
  client.send(RawClient::agree_type_and_size("xterm-256color", 80, 25));
  ASSERT_TRUE(client.read_until(callsign_prompt, 30s));
  // The prompt stands for one painting of the screen. The counts below build on there being
  // exactly one so far.
  ASSERT_EQ(count(client.received(), callsign_prompt), 1u);
  {
    SCOPED_TRACE("one change repaints the screen");
    client.send(RawClient::naws(100, 30));
    const auto give_up = Clock::now() + 5s;
    while (count(client.received(), callsign_prompt) < 2 && Clock::now() < give_up) client.read_until("never said", 20ms);
    EXPECT_EQ(count(client.received(), callsign_prompt), 2u) << "the window changed and nothing was repainted";
  }
  {
    SCOPED_TRACE("a storm of changes repaints a few times, the last size last");
    std::string storm;
    // Widths go 81, 82, 81 and so on, so each differs from the one before and none can be passed
    // over as no change.
    for (int i = 0; i < 200; ++i) storm += RawClient::naws(81 + i % 2, 25);
    storm += RawClient::naws(90, 28);
    const auto sent = Clock::now();
    client.send(storm);
    // Always waits the full time, so that repaints put off to a later interval are counted too.
    client.read_until("never said", 1500ms);
    // Less the first painting and the repaint for the single change above.
    const auto repaints = count(client.received(), callsign_prompt) - 2;
    // One repaint for each 50 ms and two to spare: 1500 ms allow 32, far below the 201 changes
    // sent.
    const auto allowed = static_cast<std::size_t>(ms(Clock::now() - sent) / 50) + 2;
    std::cout << "[ measure  ] 201 window changes: " << repaints << " repaints\n";
    // With none at all, the last size would never have been drawn.
    EXPECT_GE(repaints, 1u);
    EXPECT_LE(repaints, allowed);
  }
}

TEST(HostileVisitor, PcAnsiAndUntypedClientsGetNoPrivateModes) {
  DaemonProcess daemon(test_bounds);
  struct Case {
    const char* name;
    std::string sent;
    bool private_modes;
  };
  const Case cases[] = {
      {"a client that never negotiates", "", false},
      {"a PC ANSI terminal", RawClient::agree_type_and_size("ansi", 80, 25), false},
      {"an xterm", RawClient::agree_type_and_size("xterm", 80, 25), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(daemon.telnet_port);
    client.send(c.sent);
    // Waits for the prompt so that the whole opening is in hand; that no private mode was sent can
    // only be judged from there.
    ASSERT_TRUE(client.read_until(callsign_prompt, 30s));
    // ESC [ ? opens the DEC private sequences, such as hiding the cursor. An xterm must get them,
    // so the check cannot pass by finding nothing for everyone.
    EXPECT_EQ(client.received().find("\x1b[?") != std::string::npos, c.private_modes);
  }
}

TEST(HostileVisitor, AVisitorQuietAtAPromptIsLetGoWithALineOnItsOwn) {
  DaemonProcess daemon(with(test_bounds, {"--idle", "2"}));
  RawClient client(daemon.telnet_port);
  client.send(RawClient::agree_type_and_size("xterm", 80, 25));
  ASSERT_TRUE(client.read_until(callsign_prompt, 30s));
  const auto prompted = Clock::now();
  EXPECT_TRUE(client.read_until(idle_line, 10s));
  // The client sees the prompt a little after the daemon sent it, so its own count of the two
  // seconds may come out slightly short.
  EXPECT_GE(Clock::now() - prompted, 1900ms);
  // The terminal was given back before the line: the cursor shown, autowrap on.
  const std::string& got = client.received();
  // The last time the cursor is shown against the first place of the line. Had it never been
  // shown, rfind would give npos, the largest value, and the check would fail.
  EXPECT_LT(got.rfind("\x1b[?25h"), got.find(idle_line));
  client.read_until("never said", 3s);
  EXPECT_TRUE(client.closed());
}

TEST(HostileVisitor, OptionsThatWouldBreakTheDaemonAreRefusedAtStart) {
  struct Case {
    std::string options;
    const char* says;
  };
  // The first case has a well-formed address, so only the stack can be what is refused. 70000 is
  // all digits but past 65535, the last port.
  const Case cases[] = {
      {"--stack 1 --telnet 127.0.0.1:9", "--stack wants at least"},
      {"--telnet 127.0.0.1:2323abc", "not a port"},
      {"--telnet 127.0.0.1:", "not a port"},
      {"--telnet 127.0.0.1:70000", "not a port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const auto tried = testing::run(std::string(ZEPMORL_DAEMON_BINARY) + " " + c.options, 5s);
    EXPECT_EQ(tried.status, 2) << tried.output;
    EXPECT_NE(tried.output.find(c.says), std::string::npos) << tried.output;
  }
  // At the least stack allowed, an SSH visitor's key exchange and show still fit.
  DaemonProcess daemon(with(test_bounds, {"--stack", std::to_string(daemon::min_stack_bytes / 1024)}));
  PtySession ssh({.command = {"ssh", "-tt", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                              "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-p",
                              std::to_string(daemon.ssh_port), "visitor@127.0.0.1"}});
  // rfind from position 0 asks whether the row begins with the prompt, not whether it holds it
  // somewhere.
  EXPECT_TRUE(ssh.wait_until([](const testing::VtermReplay& t) { return testing::row_text(t, 16).rfind(callsign_prompt, 0) == 0; },
                             30s));
  ssh.type("pa3xyz\r");
  // The next question on the row below shows that the answer was read and acted on, not only that
  // the show was drawn.
  EXPECT_TRUE(ssh.wait_until([](const testing::VtermReplay& t) { return testing::row_text(t, 17).find("Your Name") != std::string::npos; },
                             10s));
  ASSERT_TRUE(daemon.running()) << daemon.log();
}

TEST(HostileVisitor, ColortermOverSshCountsOnlyWhenItSays24BitColour) {
  DaemonProcess daemon(test_bounds);
  struct Case {
    const char* setenv;
    const char* colours;
  };
  // 38;2 sets a colour by red, green and blue, 38;5 one from the palette of 256. The terminal type
  // is the same throughout, so only the variable passed can make the difference.
  const Case cases[] = {
      {"COLORTERM=truecolor", "\x1b[38;2;"},
      {"COLORTERM=24bit", "\x1b[38;2;"},
      {"COLORTERM=evil", "\x1b[38;5;"},
      {"LD_PRELOAD=/tmp/x.so", "\x1b[38;5;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setenv);
    // The show would go on past what is needed, so timeout ends ssh after four seconds, well
    // within the outer bound, and what came until then is searched.
    const auto seen = testing::run("TERM=xterm-256color timeout 4 ssh -tt " + ssh_options(daemon) + " -o SetEnv=" +
                                       c.setenv + " visitor@127.0.0.1",
                                   8s);
    EXPECT_NE(seen.output.find(c.colours), std::string::npos) << seen.output.substr(0, 300);
  }
}

}  // namespace
}  // namespace zepmorl
