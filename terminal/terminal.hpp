#pragma once
// The real terminal: raw mode, the screen drawn with ANSI/xterm sequences,
// keys read and decoded, resize and suspend handled. Everything it changes is
// given back when it is destroyed, or when a signal ends or stops the program.

#include <signal.h>

#include <stdexcept>
#include <string>

#include "console/device.hpp"
#include "console/key_decoder.hpp"
#include "terminal/renderer.hpp"

namespace zepmorl {

// The terminal is smaller than the show needs; nothing was changed. What it
// says is the whole message, in lines that fit the terminal.
struct TerminalTooSmall : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The terminal went away while being written to.
struct OutputLost : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Terminal : public Device {
 public:
  // Takes over the terminal on these descriptors. Throws TerminalTooSmall
  // before touching anything, OutputLost, or std::system_error when the
  // terminal cannot be set up; whatever was changed by then is given back.
  // The colour form comes from TERM, COLORTERM and terminfo.
  Terminal(int in_fd, int out_fd);
  Terminal(int in_fd, int out_fd, TerminalKind kind);
  ~Terminal() override;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void present(const Screen& screen) override;
  void beep() override;
  SteadyTime now() override;
  std::chrono::nanoseconds time_of_day() override;
  void sleep_until(SteadyTime deadline, KeyQueue& keys) override;
  void wait_for_key(KeyQueue& keys) override;
  // Lines where neither side is a terminal: the show's own session has none
  // (ssh -T), and the visitor's terminal edits and echoes what they type.
  TypedInput typed_input() const override { return typed_input_; }

 private:
  void give_back();
  // Waits for input, a signal's wake-up or the deadline; handles what came.
  // Throws InputEnded once the terminal has hung up, OutputLost once the output has.
  void wait_once(const SteadyTime* deadline, KeyQueue& keys);
  void read_input(KeyQueue& keys);
  void note_paste_marker(std::uint8_t byte);
  void suspend();
  bool terminal_gone() const;
  void report_time_to_decoder(KeyQueue& keys);
  void handle_wakeups();
  void repaint_when_due();
  void repaint();
  void flush();
  void send(const std::string& bytes);
  TerminalSize query_size() const;

  struct OwnedFd {
    int fd = -1;
    ~OwnedFd();
  };

  int in_fd_;
  int out_fd_;
  // Fires at a wait's deadline: a poll timeout may end a thousandth of its length late.
  OwnedFd deadline_timer_;
  bool in_is_tty_;
  TypedInput typed_input_;
  bool input_open_ = true;
  const char* input_end_ = nullptr;  // why no key can come any more
  TerminalSize size_;
  KeyDecoder decoder_;
  std::string recent_bytes_;  // the last few read, to find the paste markers in
  bool in_paste_ = false;
  SteadyTime last_byte_{};
  SteadyTime last_repaint_{};
  bool repaint_due_ = false;  // the window changed since the last repaint
  SteadyTime time_reported_{};  // how far the decoder has been told time passed
  Renderer renderer_;
  Screen shown_;
  bool have_frame_ = false;
  std::string frame_;
  std::string pending_;  // bells not yet sent: a burst of refusals costs one write
  // How each signal was handled before, to put back; one ignored at start stays ignored.
  struct sigaction previous_[NSIG]{};
  bool replaced_[NSIG]{};
};

}  // namespace zepmorl
