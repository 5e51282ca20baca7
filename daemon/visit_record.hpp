#pragma once
// What the log says of each visit, one line at its end, and of the visitors
// turned away, counted in a flood rather than each written: plain text with
// the journal's priority prefix, so that systemd files each line at its level.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/listeners.hpp"
#include "terminal/colors.hpp"

namespace zepmorl::daemon {

// How a visit ended; refusals before any show are among them.
enum class Ending {
  played,     // the show to its end (or the visitor's own quit)
  left,       // the visitor's connection went
  idle,       // let go after sending nothing for too long
  flooded,    // let go for sending more than any keyboard
  stalled,    // stopped reading what the show sent
  time_up,    // at the show's time bound
  too_small,  // a window smaller than the show
  no_start,   // never finished its protocol's start within the grace
  stopped,    // cut at the daemon's stop
  refused_full,    // at the cap on visitors overall
  refused_source,  // at the cap on visitors from one source
  refused_proxy,   // a PROXY header missing, malformed, or from an address not trusted with one
  fault,           // a fault of the daemon's own
};
inline constexpr int ending_count = static_cast<int>(Ending::fault) + 1;

std::string_view ending_name(Ending ending);
bool is_refusal(Ending ending);

// What a visit's parts fill in as it goes.
struct VisitRecord {
  std::chrono::system_clock::time_point arrived{};
  sockaddr_storage visitor{};  // the visitor's own address, from the balancer's header where there is one
  bool proxied = false;        // came through a balancer trusted with a PROXY header
  Protocol protocol = Protocol::telnet;
  std::optional<std::string> terminal_type;  // as the client named it; outside input
  std::string form;                          // the colour form chosen for it
  int columns = 0, rows = 0;                 // 0 where the client did not say
  std::chrono::nanoseconds length{};         // from arrival to the end
  std::uint64_t bytes_sent = 0;              // the show's bytes, before the protocol's framing
  Ending ending = Ending::played;
  std::string detail;                        // a few words more, for a refusal or a fault
  int process = 0;                           // the worker process that played it; 0 for none
};

// The colour form chosen, as the log and the docs name it: "xterm256-utf8", "ansi16-cp437-ansisys".
std::string form_name(const TerminalKind& kind);
// "203.0.113.7:51234", "[2001:db8::7]:51234"; "-" for an address of no IP family.
std::string address_text(const sockaddr_storage& address);
// Outside input made safe for a log line: printable ASCII kept, others as \xNN
// (spaces too, but for a quoted value), at most max bytes.
std::string log_safe(std::string_view text, std::size_t max = 64, bool quoted = false);
// The visit's line: its journal prefix, then key=value fields.
std::string format_visit(const VisitRecord& record);

// At most so many refusals written a second; those left out are counted and
// said in the next line written, or by tick once the flood is over.
class RefusalLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLimiter(int per_second = 5) : per_second_(per_second) {}

  // The line to write for this refusal, or none when it is to be counted only.
  std::optional<std::string> refused(Clock::time_point now, const VisitRecord& record);
  // The count of those left out, once a second has passed with some left out.
  std::optional<std::string> tick(Clock::time_point now);

 private:
  std::string left_out_line();

  int per_second_;
  Clock::time_point window_start_{};
  int written_in_window_ = 0;
  std::uint64_t left_out_ = 0;
  std::uint64_t left_out_by_ending_[ending_count] = {};
};

}  // namespace zepmorl::daemon
