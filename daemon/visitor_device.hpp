#pragma once
// The device a visitor's show plays on in the daemon: the screen rendered into
// the visitor's connection in the colour form of their terminal, keys decoded
// from what the connection brings, waits bounded by the show's time limit and,
// where the show waits for a key, by how long a visitor may stay quiet.

#include <chrono>
#include <string>

#include "console/device.hpp"
#include "console/key_decoder.hpp"
#include "daemon/link.hpp"
#include "daemon/waiter.hpp"
#include "terminal/frame_cache.hpp"
#include "terminal/renderer.hpp"
#include "terminal/terminal_rules.hpp"

namespace zepmorl::daemon {

inline constexpr char time_up_line[] = "zepmorl: the show's time is up";
inline constexpr char idle_line[] = "zepmorl: no key came for a long while; the show ends here";

class VisitorDevice : public Device {
 public:
  struct Bounds {
    SteadyTime show_deadline = SteadyTime::max();
    std::chrono::milliseconds idle = std::chrono::hours(24);
  };
  // deep: where the renderer runs (its stack); none: on the caller's own.
  // frames: frames other visitors rendered, shared with them; none: each rendered here.
  VisitorDevice(Link& link, TerminalKind kind, Bounds bounds, Waiter* deep = nullptr, FrameCache* frames = nullptr);

  // Takes the terminal as the show wants it, with the first frame.
  void open();
  // Gives it back below the last screen, as a program leaving a terminal does.
  void close();

  void present(const Screen& screen) override;
  void beep() override;
  SteadyTime now() override;
  std::chrono::nanoseconds time_of_day() override;
  void sleep_until(SteadyTime deadline, KeyQueue& keys) override;
  void wait_for_key(KeyQueue& keys) override;
  TypedInput typed_input() const override {
    return link_.has_terminal() ? TypedInput::keys : TypedInput::lines;
  }

 private:
  void wait_once(SteadyTime deadline, KeyQueue& keys);
  void take_input(KeyQueue& keys);
  void note_paste_marker(std::uint8_t byte);
  void repaint_when_due();
  void flush();
  // The visitor's window, or the show's own size where the client did not say.
  TerminalSize window() const;

  Link& link_;
  Waiter* deep_;
  FrameCache* frames_;
  Bounds bounds_;
  TerminalModes modes_;
  KeyDecoder decoder_;
  Renderer renderer_;
  // The console's screen, as last presented: painted again after a resize.
  const Screen* shown_ = nullptr;
  unsigned long shown_changes_ = 0;
  TerminalSize shown_size_{};
  bool repaint_ = true;       // the next present renders whatever the counts say
  bool repaint_due_ = false;  // the window changed since the last repaint
  SteadyTime last_repaint_{};
  std::string input_;
  std::string pending_;
  std::string recent_bytes_;
  bool in_paste_ = false;
  SteadyTime last_byte_{};
  SteadyTime time_reported_{};
};

}  // namespace zepmorl::daemon
