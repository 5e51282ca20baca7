#pragma once
// Many visitors at once against the served show, each a session of the load
// client's own (no terminal emulator): it answers the prompts as they come,
// reads the whole show to its end and checks that the connection screen holds
// the answers.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "harness/show_texts.hpp"
#include "harness/telnet_wire.hpp"

namespace zepmorl::load {

using Clock = std::chrono::steady_clock;

struct Answers {
  static constexpr const char* callsign_prompt = harness::callsign_prompt;
  static constexpr const char* name_prompt = harness::name_prompt;
  static constexpr const char* callsign = "pa3xyz\r";
  // The name, and the key that ends the show typed ahead of its last wait.
  static constexpr const char* name_and_key = "Jan\r ";
  // The connection screen's texts with the answers in them.
  static constexpr const char* greeting = "Hoi Jan,";
  static constexpr const char* link = "PA3XYZ TO QD3VTW";
};

// What the load client's telnet sessions tell the daemon: the terminal type and an
// 80 x 25 window, no environment.
inline testing::TelnetOptions telnet_load_options() {
  testing::TelnetOptions options;
  options.terminal_type = "XTERM-DIRECT";
  options.offers_environment = false;
  return options;
}

struct SessionResult {
  bool completed = false;  // to its end, its bytes holding the answers
  std::string failure;     // why not, when not
  Clock::duration first_frame{};  // from the connection's start to the show's first bytes
  Clock::duration length{};       // from the show's first byte to its end
  // Over telnet, the steps on the way to the first frame, from the connection's
  // start: the daemon's first byte, and the terminal type asked for (the last
  // option the daemon waits for before it starts the session).
  Clock::duration daemon_byte{}, terminal_asked{};
  std::size_t bytes = 0;  // all the session received
};

// The show's text seen so far and what the session has answered. The show
// sends far more than its prompts, so each look covers only what came since the
// last one: the load client, one loop over all sessions, stays cheap per read.
struct Progress {
  std::string text;
  int answered = 0;
  // The show's first bytes take the terminal (the cursor hidden): what a
  // daemon writes before it, such as sshd's note on the missing home, is not the show.
  bool show_started() { return started || (started = arrived("\x1b[?25l", start_looked)); }
  // What to send now, if anything.
  std::string next_answer() {
    if (answered == 0 && arrived(Answers::callsign_prompt, prompt_looked)) return answered = 1, Answers::callsign;
    if (answered == 1 && arrived(Answers::name_prompt, prompt_looked)) return answered = 2, Answers::name_and_key;
    return {};
  }
  void finish(SessionResult& r) const {
    if (answered < 2) r.failure = "the prompts did not come";
    else if (text.find(Answers::greeting) == std::string::npos || text.find(Answers::link) == std::string::npos)
      r.failure = "the connection screen lacks the answers";
    else r.completed = true;
  }

 private:
  bool started = false;
  std::size_t start_looked = 0, prompt_looked = 0;  // where the next look begins
  // Whether `what` has come, looking from `from` on, which then moves past what was looked through.
  bool arrived(std::string_view what, std::size_t& from) {
    const auto at = text.find(what, from);
    if (at != std::string::npos) return from = at + what.size(), true;
    from = text.size() >= what.size() ? text.size() - what.size() + 1 : 0;
    return false;
  }
};

// Visitors arrive one after another, not in the same microsecond: the sessions
// start evenly over this time, shorter than the show, so that all of them play
// at once from its end until the first of them is over.
constexpr std::chrono::seconds arrivals{10};

// When the i-th of n sessions starts, from the first one's start: in the
// clock's own ticks, since in whole seconds they would come in bursts, one a second.
inline Clock::duration arrival(int i, int n) {
  return n > 1 ? Clock::duration{arrivals} * i / (n - 1) : Clock::duration{};
}

// N sessions at once, started over `arrivals`; each given up after `bound`.
// playing, when given, counts the sessions whose show has started and not ended.
// sources: the loopback addresses the sessions come from, taken in turn
// (127.1.0.1 on); 0: the kernel's choice, 127.0.0.1, whose ports hold some
// 28,000 connections to one port.
std::vector<SessionResult> run_telnet(int port, int sessions, std::chrono::seconds bound,
                                      std::atomic<int>* playing = nullptr, int sources = 0);
// The same, shared out over that many processes of the load client (forked),
// each within its own descriptor limit.
std::vector<SessionResult> run_telnet_in_processes(int port, int sessions, std::chrono::seconds bound,
                                                   std::atomic<int>* playing, int sources, int processes);
std::vector<SessionResult> run_ssh(int port, const std::string& user, int sessions, std::chrono::seconds bound,
                                   std::atomic<int>* playing = nullptr);

// The pauses the show asks for, played with the load client's answers typed ahead.
std::chrono::nanoseconds show_length();
// The same load against zepmorl-daemon (the binary given): telnet at two sizes, SSH at one.
// The kernel's part alone: that many writes of that size to each reader, from a bare loop.
void measure_send_floor(int readers, int writes, std::size_t bytes);
struct DaemonWay {
  std::string daemon, peer;  // the binaries; the byte-replay peer's may be missing
  int telnet_small = 1000, telnet_large = 10000, ssh_sessions = 1000;
  int peer_sessions = 1000;  // the peer and the daemon side by side, over telnet
  int crowd = 100000;        // the crowd's telnet visitors; 0: skipped
  std::chrono::nanoseconds expected{};
};
int measure_daemon_way(const DaemonWay& way);
// The daemon at that many telnet visitors at once, in a part of its own: skipped,
// saying why, where the machine cannot hold them.
void measure_crowd(const std::string& daemon, int visitors, std::chrono::nanoseconds expected);

// Where the show waits for the closing key, from the name's Enter on (its pauses between).
std::chrono::nanoseconds closing_key_after_name();
// The bytes the show's frames make in the load client's terminal, rendered once each.
std::size_t show_own_bytes();
// One visit to the telnet daemon at port, kept as the byte-replay peer's script
// in path; the show's last wait that long after the name. Empty, or why not.
std::string record_visit(int port, std::chrono::nanoseconds closing_key_after_name, const std::string& path);

}  // namespace zepmorl::load
