#pragma once
// The console the scenes talk to: the screen operations, the keyboard with its
// queue and line input, the clock and the bell. It keeps the screen model and
// drives one device that shows it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "console/device.hpp"
#include "console/key.hpp"
#include "console/screen.hpp"

namespace zepmorl {

// Thrown by end_program; main gives the terminal back and exits with status.
struct ProgramEnd {
  int status;
};

// Exit status after Ctrl+C at a line input.
inline constexpr int break_exit_status = 130;

class Console {
 public:
  explicit Console(Device& device) : device_(device) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void set_mode(int mode) { screen_.set_mode(mode); }
  void set_colors(int fg, std::optional<int> bg = std::nullopt) { screen_.set_colors(fg, bg); }
  void move_cursor(int row, int column) { screen_.move_cursor(row, column); }
  void write_text(std::string_view text) { screen_.write_text(text); }
  void write_line(std::string_view text) { screen_.write_line(text); }
  void clear_screen() { screen_.clear_screen(); }
  void beep() { device_.beep(); }

  // Edits one line at the cursor after writing the prompt; gives its one text item.
  std::string read_line(std::string_view prompt);
  // Blocks, without spinning, until a key waits, and takes it.
  Key wait_key();
  std::string time_text();
  [[noreturn]] void end_program(int status = 0);

  // Shows the screen as it stands and waits for the time given, keys queued meanwhile.
  void wait_for(std::chrono::nanoseconds duration);

  const Screen& screen() const { return screen_; }
  const KeyQueue& keys() const { return keys_; }

 private:
  // Presents the screen; what changes next is marked from there on.
  void show();
  // Where the visitor's own terminal echoes, keys that came were written over the screen.
  void note_keys_came(std::size_t queued_before);

  Device& device_;
  Screen screen_;
  KeyQueue keys_;
};

// A copy with a-z made A-Z; every other byte unchanged.
std::string to_upper(std::string_view text);

}  // namespace zepmorl
