#include "daemon/visitor_device.hpp"

#include "os/local_time.hpp"

namespace zepmorl::daemon {

namespace {

constexpr char paste_start[] = "\x1b[200~";
constexpr char paste_end[] = "\x1b[201~";
constexpr std::uint8_t ctrl_z = 0x1A;

}  // namespace

VisitorDevice::VisitorDevice(Link& link, TerminalKind kind, Bounds bounds, Waiter* deep, FrameCache* frames)
    : link_(link), deep_(deep), frames_(frames), bounds_(bounds), modes_(terminal_modes(kind)), renderer_(kind) {
  time_reported_ = last_byte_ = now();
}

void VisitorDevice::open() {
  // The size the client gave while negotiating is the first frame's, not a change to repaint for.
  link_.take_resize();
  // Sent with the first frame: one write to the client, not two in a row.
  pending_ += modes_.enter;
}

void VisitorDevice::close() {
  if (shown_) renderer_.fresh_line(*shown_, pending_);
  pending_ += modes_.leave;
  flush();
}

TerminalSize VisitorDevice::window() const {
  const TerminalSize size = link_.size();
  if (size.rows <= 0 || size.columns <= 0) return {};
  return size;
}

void VisitorDevice::present(const Screen& screen) {
  // Most of the show's presents find the console's screen as it was: its count
  // of changes says so without a copy of the last screen or a look at its cells.
  const TerminalSize size = window();
  if (!repaint_ && shown_ == &screen && shown_changes_ == screen.changes() && shown_size_ == size) return flush();
  shown_ = &screen;
  shown_changes_ = screen.changes();
  shown_size_ = size;
  repaint_ = false;
  const auto render = [&] {
    if (frames_) frames_->render(renderer_, screen, size, pending_);
    else renderer_.render(screen, size, pending_);
  };
  if (deep_) deep_->run_deep(render);
  else render();
  flush();
}

void VisitorDevice::beep() { pending_ += '\a'; }

void VisitorDevice::flush() {
  if (pending_.empty()) return;
  std::string bytes;
  bytes.swap(pending_);
  link_.send(bytes);
}

SteadyTime VisitorDevice::now() { return std::chrono::steady_clock::now(); }

std::chrono::nanoseconds VisitorDevice::time_of_day() { return local_time_of_day(); }

void VisitorDevice::sleep_until(SteadyTime deadline, KeyQueue& keys) {
  while (now() < deadline) wait_once(deadline, keys);
}

void VisitorDevice::wait_for_key(KeyQueue& keys) {
  const SteadyTime asked = now();
  while (keys.empty()) {
    if (link_.input_ended() && !decoder_.pending()) throw InputEnded("the visitor's input ended");
    const SteadyTime quiet_since = std::max(asked, last_byte_);
    const SteadyTime give_up = quiet_since + bounds_.idle;
    if (now() >= give_up) throw ShowCut(Cut::idle, idle_line);
    wait_once(give_up, keys);
  }
}

void VisitorDevice::wait_once(SteadyTime deadline, KeyQueue& keys) {
  flush();
  if (now() >= bounds_.show_deadline) throw ShowCut(Cut::time_up, time_up_line);
  SteadyTime until = std::min(deadline, bounds_.show_deadline);
  if (decoder_.pending()) until = std::min(until, last_byte_ + KeyDecoder::escape_timeout);
  if (repaint_due_) until = std::min(until, last_repaint_ + repaint_interval);
  link_.wait(until, input_);
  if (!input_.empty()) {
    take_input(keys);
  } else {
    const auto passed = std::chrono::floor<std::chrono::milliseconds>(now() - time_reported_);
    time_reported_ += passed;
    decoder_.elapsed(passed, keys);
  }
  if (link_.take_resize()) repaint_due_ = true;
  repaint_when_due();
  for (int n = decoder_.take_refusals(); n > 0; --n) beep();
}

// As the terminal program does: a storm of window changes costs one repaint an interval.
void VisitorDevice::repaint_when_due() {
  if (!repaint_due_ || !shown_ || now() < last_repaint_ + repaint_interval) return;
  repaint_due_ = false;
  last_repaint_ = now();
  renderer_.invalidate();
  repaint_ = true;
  present(*shown_);
}

void VisitorDevice::take_input(KeyQueue& keys) {
  time_reported_ = last_byte_ = now();
  for (const char c : input_) {
    const auto byte = static_cast<std::uint8_t>(c);
    note_paste_marker(byte);
    // A served show cannot be suspended: a typed Ctrl+Z does nothing, as at a session's own terminal.
    if (byte == ctrl_z && !in_paste_) continue;
    decoder_.feed(byte, keys);
  }
  input_.clear();
}

void VisitorDevice::note_paste_marker(std::uint8_t byte) {
  recent_bytes_ += static_cast<char>(byte);
  if (recent_bytes_.size() > sizeof paste_start - 1) recent_bytes_.erase(0, 1);
  if (recent_bytes_ == paste_start) in_paste_ = true;
  if (recent_bytes_ == paste_end) in_paste_ = false;
}

}  // namespace zepmorl::daemon
