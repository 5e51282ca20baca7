/*
 * Turns a finished visit's record into one line of key=value fields, and limits how many refusals
 * are written in a window of at least one second. The line is built from small helpers for the
 * time, the address, the ending and text the client supplied. The limiter counts what it leaves
 * out by ending, and reports the counts with the next refusal written or from tick, whichever
 * comes first. It has no lock, so its caller must serialise the calls.
 */
#include "daemon/visit_record.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <ctime>

namespace zepmorl::daemon {

namespace {

constexpr std::string_view info = "<6>", notice = "<5>", error = "<3>";

// Splits the time into whole seconds for gmtime_r and the milliseconds left over: 1.234 s after
// the epoch gives 1970-01-01T00:00:01.234Z.
std::string utc_text(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(when);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return text;
}

}  // namespace

std::string_view ending_name(Ending ending) {
  switch (ending) {
    case Ending::played: return "played";
    case Ending::left: return "left";
    case Ending::idle: return "idle";
    case Ending::flooded: return "flooded";
    case Ending::stalled: return "stalled";
    case Ending::time_up: return "time-up";
    case Ending::too_small: return "too-small";
    case Ending::no_start: return "no-start";
    case Ending::stopped: return "stopped";
    case Ending::refused_full: return "refused-full";
    case Ending::refused_source: return "refused-source";
    case Ending::refused_proxy: return "refused-proxy";
    case Ending::fault: return "fault";
  }
  // Reached only by a value that is no enumerator; the switch has no default.
  return "fault";
}

bool is_refusal(Ending ending) {
  return ending == Ending::refused_full || ending == Ending::refused_source || ending == Ending::refused_proxy;
}

std::string form_name(const TerminalKind& kind) {
  std::string name = kind.colors == ColorForm::rgb        ? "rgb"
                     : kind.colors == ColorForm::xterm256 ? "xterm256"
                     : kind.colors == ColorForm::ansi16   ? "ansi16"
                                                          : "ansi8";
  name += kind.glyphs == GlyphForm::utf8 ? "-utf8" : kind.glyphs == GlyphForm::cp437 ? "-cp437" : "-ascii";
  if (kind.ansi_sys_only) name += "-ansisys";
  return name;
}

std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return "-";
}

// Keeps client text from forging fields or lines. Unquoted, a space or "=" is escaped, so "a=b"
// becomes a\x3db; quoted, both stay, but a double quote is still escaped and cannot end the value
// early. max counts bytes of the input, so escapes can make the result up to four times longer,
// plus the dots.
std::string log_safe(std::string_view text, std::size_t max, bool quoted) {
  std::string safe;
  for (const char c : text.substr(0, max)) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte > 0x20 || (quoted && byte == 0x20)) && byte < 0x7f && c != '\\' && c != '"' && (quoted || c != '=')) {
      safe += c;
    } else {
      // Exactly a backslash, an x, two hex digits and the terminating zero.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      safe += escaped;
    }
  }
  if (text.size() > max) safe += "...";
  return safe.empty() ? "-" : safe;
}

std::string format_visit(const VisitRecord& r) {
  const bool refusal = is_refusal(r.ending);
  std::string line(r.ending == Ending::fault ? error : refusal ? notice : info);
  line += refusal ? "refused" : "visit";
  line += " at=" + utc_text(r.arrived);
  line += " from=" + address_text(r.visitor);
  if (r.proxied) line += " via=proxy";
  line += r.protocol == Protocol::ssh ? " protocol=ssh" : " protocol=telnet";
  // A refused visitor had no show, so its line goes straight from the protocol to the ending.
  if (!refusal) {
    line += " term=" + (r.terminal_type ? log_safe(*r.terminal_type) : std::string("-"));
    line += " form=" + (r.form.empty() ? std::string("-") : r.form);
    line += " size=" + (r.columns > 0 && r.rows > 0 ? std::to_string(r.columns) + "x" + std::to_string(r.rows)
                                                    : std::string("-"));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", std::chrono::duration<double>(r.length).count());
    line += " seconds=" + std::string(seconds);
    line += " sent=" + std::to_string(r.bytes_sent);
    if (r.process > 0) line += " process=" + std::to_string(r.process);
  }
  line += " ended=" + std::string(ending_name(r.ending));
  if (!r.detail.empty()) line += " why=\"" + log_safe(r.detail, 120, true) + "\"";
  return line;
}

// The window opens with the first refusal that comes a second or more after the last one opened,
// not on a fixed beat.
std::optional<std::string> RefusalLimiter::refused(Clock::time_point now, const VisitRecord& record) {
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    written_in_window_ = 0;
  }
  if (written_in_window_ >= per_second_) {
    ++left_out_;
    ++left_out_by_ending_[static_cast<int>(record.ending)];
    return std::nullopt;
  }
  ++written_in_window_;
  std::string line = format_visit(record);
  // Nothing is left out until a window is full, so this holds only for the first refusal of a new
  // window. The result is then two lines in one string.
  if (left_out_ > 0) line += "\n" + left_out_line();
  return line;
}

std::optional<std::string> RefusalLimiter::tick(Clock::time_point now) {
  // Without this path, the counts of a flood that simply stops would wait for the next refusal,
  // however late.
  if (left_out_ == 0 || now - window_start_ < std::chrono::seconds(1)) return std::nullopt;
  window_start_ = now;
  written_in_window_ = 0;
  return left_out_line();
}

// Reports and clears the counts together, so no refusal is reported twice: five and two left out
// give "refused 7 more not written: refused-full=5 refused-source=2".
std::string RefusalLimiter::left_out_line() {
  std::string line = std::string(notice) + "refused " + std::to_string(left_out_) + " more not written:";
  for (int i = 0; i < ending_count; ++i) {
    if (left_out_by_ending_[i] == 0) continue;
    line += " " + std::string(ending_name(static_cast<Ending>(i))) + "=" + std::to_string(left_out_by_ending_[i]);
    left_out_by_ending_[i] = 0;
  }
  left_out_ = 0;
  return line;
}

}  // namespace zepmorl::daemon
