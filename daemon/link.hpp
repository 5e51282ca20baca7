#pragma once
// What a visitor's show needs of the connection it plays on, whichever protocol
// carries it: the keys' bytes, room for the screen's bytes, the window size.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "console/device.hpp"
#include "terminal/renderer.hpp"

namespace zepmorl::daemon {

// The visitor's connection is over (gone, stalled, or the daemon stopping);
// what says why has been sent, if it could be.
struct VisitorGone : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The show ends early for a reason the visitor is told, in the line this
// carries, once the terminal has been given back: the server stopping, a flood
// of input, a visitor gone quiet, the show's time up.
enum class Cut { stopping, flood, idle, time_up };
struct ShowCut : VisitorGone {
  ShowCut(Cut why, const char* line) : VisitorGone(line), cut(why) {}
  Cut cut;
};

inline constexpr char stopping_line[] = "The show ends here: the server is stopping.";

class Link {
 public:
  virtual ~Link() = default;
  // Waits, without spinning, until bytes come from the visitor, the window
  // changes or the deadline passes; appends the bytes to input. Throws
  // VisitorGone, or ShowCut when the daemon stops or the visitor floods it.
  virtual void wait(SteadyTime deadline, std::string& input) = 0;
  // Sends the show's bytes, waiting a bounded time for a client that reads
  // slowly. Throws VisitorGone.
  virtual void send(std::string_view bytes) = 0;
  // A line said to the visitor before the connection ends, on a line of its
  // own (it may hold line breaks, "\r\n"); never throws.
  virtual void say_last(std::string_view line) = 0;
  // The visitor's window; its rows or columns 0 where the client did not say.
  virtual TerminalSize size() const = 0;
  // Whether the window changed since the last call.
  virtual bool take_resize() = 0;
  // The visitor can send no more keys, though the show may still be watched.
  virtual bool input_ended() const { return false; }
  // The visitor's client gave the show a terminal (SSH's pty request); without
  // one, its user's own terminal edits and echoes a line at a time.
  virtual bool has_terminal() const { return true; }
  // The visitor's COLORTERM, where the protocol carries it and it says 24-bit colour.
  virtual std::optional<std::string> colorterm() const { return std::nullopt; }
};

}  // namespace zepmorl::daemon
