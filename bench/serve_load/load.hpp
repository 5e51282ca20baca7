#pragma once
// Many visitors at once against the served show, each a session of the load
// client's own (no terminal emulator): it answers the prompts as they come,
// reads the whole show to its end and checks that the connection screen holds
// the answers.

#include <chrono>
#include <string>
#include <vector>

namespace zepmorl::load {

using Clock = std::chrono::steady_clock;

struct Answers {
  static constexpr const char* callsign_prompt = "Please Enter Your Callsign:";
  static constexpr const char* name_prompt = "Please Enter Your Name:";
  static constexpr const char* callsign = "pa3xyz\r";
  // The name, and the key that ends the show typed ahead of its last wait.
  static constexpr const char* name_and_key = "Jan\r ";
  // The connection screen's texts with the answers in them.
  static constexpr const char* greeting = "Hoi Jan,";
  static constexpr const char* link = "PA3XYZ TO QD3VTW";
};

struct SessionResult {
  bool completed = false;  // to its end, its bytes holding the answers
  std::string failure;     // why not, when not
  Clock::duration first_frame{};  // from the connection's start to the show's first bytes
  Clock::duration length{};       // from the show's first byte to its end
};

// The show's text seen so far and what the session has answered.
struct Progress {
  std::string text;
  int answered = 0;
  // The show's first bytes take the terminal (the cursor hidden): what a
  // daemon writes before it, such as sshd's note on the missing home, is not the show.
  bool show_started() const { return text.find("\x1b[?25l") != std::string::npos; }
  // What to send now, if anything.
  std::string next_answer() {
    if (answered == 0 && text.find(Answers::callsign_prompt) != std::string::npos) return answered = 1, Answers::callsign;
    if (answered == 1 && text.find(Answers::name_prompt) != std::string::npos) return answered = 2, Answers::name_and_key;
    return {};
  }
  void finish(SessionResult& r) const {
    if (answered < 2) r.failure = "the prompts did not come";
    else if (text.find(Answers::greeting) == std::string::npos || text.find(Answers::link) == std::string::npos)
      r.failure = "the connection screen lacks the answers";
    else r.completed = true;
  }
};

// Visitors arrive one after another, not in the same microsecond: the sessions
// start evenly over this time, shorter than the show, so that all of them play
// at once from its end until the first of them is over.
constexpr std::chrono::seconds arrivals{10};

// When the i-th of n sessions starts, from the first one's start.
inline Clock::duration arrival(int i, int n) { return n > 1 ? arrivals * i / (n - 1) : Clock::duration{}; }

// N sessions at once, started over `arrivals`; each given up after `bound`.
std::vector<SessionResult> run_telnet(int port, int sessions, std::chrono::seconds bound);
std::vector<SessionResult> run_ssh(int port, const std::string& user, int sessions, std::chrono::seconds bound);

}  // namespace zepmorl::load
