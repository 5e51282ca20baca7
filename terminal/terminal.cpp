#include "terminal/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>

#include "os/local_time.hpp"
#include "terminal/terminal_kind.hpp"
#include "terminal/terminal_rules.hpp"

namespace zepmorl {

namespace {

constexpr char paste_start[] = "\x1b[200~";
constexpr char paste_end[] = "\x1b[201~";
constexpr std::uint8_t ctrl_z = 0x1A;

// What a signal handler needs to give the terminal back: the one piece of
// global state, written before any handler is installed.
struct SignalPath {
  int in_fd = -1;
  int out_fd = -1;
  bool in_is_tty = false;
  termios saved{};
  termios raw{};
  int wake_read = -1;
  int wake_write = -1;
  // What gives the terminal back after the frame last sent: a present
  // prepares the buffer not in use, then switches.
  char leave[2][96]{};
  std::size_t leave_size[2]{};
  sig_atomic_t leave_index = 0;
  // What takes the terminal and what gives its modes back, for its kind.
  std::string_view enter{};
  std::string_view leave_modes{};
};
SignalPath signal_path;

constexpr int ending_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int crash_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int wake_signals[] = {SIGWINCH, SIGCONT};

// A terminal that takes no output may not hold a dying program for long.
constexpr int handler_write_wait_ms = 500;

void write_fully(int fd, const char* data, std::size_t size, int wait_ms) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd out{fd, POLLOUT, 0};
      if (::poll(&out, 1, wait_ms) > 0) continue;
      return;
    }
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A terminal that is not ours to control (or that hung up) tells no group: as before, it is treated as ours.
bool in_foreground() {
  if (!signal_path.in_is_tty) return true;
  const pid_t foreground = tcgetpgrp(signal_path.in_fd);
  return foreground == -1 || foreground == getpgrp();
}

void give_back_from_handler() {
  // Out of the terminal's foreground (stopped, then killed as a job) the show
  // gave the terminal back at its stop, and touching it would stop it again.
  if (!in_foreground()) return;
  const int saved_errno = errno;
  // A frame cut off mid-sequence ends at the ESC that starts this one.
  const int i = signal_path.leave_index;
  write_fully(signal_path.out_fd, signal_path.leave[i], signal_path.leave_size[i], handler_write_wait_ms);
  if (signal_path.in_is_tty) tcsetattr(signal_path.in_fd, TCSANOW, &signal_path.saved);
  errno = saved_errno;
}

// Continued out of the foreground with an ending signal waiting (a shell's
// kill of the stopped job sends SIGTERM, then SIGCONT): it dies next.
bool ending_waits() {
  sigset_t pending;
  sigpending(&pending);
  for (int sig : ending_signals)
    if (sigismember(&pending, sig)) return true;
  return false;
}

void take_again_from_handler() {
  const int saved_errno = errno;
  // Continued in the background (bg), it stops until brought to the
  // foreground, as the kernel would stop it at the terminal's modes; but not
  // when a shell's kill of the stopped job left it an ending signal.
  for (int stops = 0; !in_foreground(); ++stops) {
    if (ending_waits() || stops == 8) {
      errno = saved_errno;
      return;
    }
    raise(SIGTTOU);
  }
  if (signal_path.in_is_tty) tcsetattr(signal_path.in_fd, TCSANOW, &signal_path.raw);
  write_fully(signal_path.out_fd, signal_path.enter.data(), signal_path.enter.size(), handler_write_wait_ms);
  errno = saved_errno;
}

void wake(char why) {
  const int saved_errno = errno;
  [[maybe_unused]] const ssize_t n = ::write(signal_path.wake_write, &why, 1);
  errno = saved_errno;
}

void unblock(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Every handler blocks the others, so that no two write over each other.
sigset_t handled_mask() {
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : ending_signals) sigaddset(&mask, sig);
  for (int sig : wake_signals) sigaddset(&mask, sig);
  sigaddset(&mask, SIGTSTP);
  return mask;
}

// False when the system refused it; errno says why.
bool install(int sig, void (*handler)(int), int flags, struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  action.sa_mask = handled_mask();
  return sigaction(sig, &action, previous) == 0;
}

void on_ending_signal(int sig) {
  give_back_from_handler();
  // Dies of this very signal, the others still blocked.
  signal(sig, SIG_DFL);
  unblock(sig);
  raise(sig);
}

void on_stop(int) {
  give_back_from_handler();
  signal(SIGTSTP, SIG_DFL);
  unblock(SIGTSTP);
  raise(SIGTSTP);
  // Continued, or never stopped: an orphaned process group ignores the stop.
  // Refused here, where nothing can be reported, a later stop only stops.
  install(SIGTSTP, on_stop, 0, nullptr);
  take_again_from_handler();
  wake('c');
}

// Also after SIGSTOP: whatever ran meanwhile may have changed the modes and the screen.
void on_continue(int) {
  take_again_from_handler();
  wake('c');
}

void on_resize(int) { wake('w'); }

// Readies what gives the terminal back: a fresh line, if any, then the modes.
void prepare_leave(std::string_view fresh_line) {
  const int next = 1 - signal_path.leave_index;
  const std::string_view modes = signal_path.leave_modes;
  const std::size_t size = std::min(fresh_line.size(), sizeof signal_path.leave[next] - modes.size());
  std::memcpy(signal_path.leave[next], fresh_line.data(), size);
  std::memcpy(signal_path.leave[next] + size, modes.data(), modes.size());
  signal_path.leave_size[next] = size + modes.size();
  std::atomic_signal_fence(std::memory_order_release);
  signal_path.leave_index = next;
}

// A process's parent and process group, from /proc; false if it cannot be read.
bool parent_and_group(pid_t pid, pid_t& parent, pid_t& group) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // The name in parentheses may hold anything; the fields follow its last ')'.
  const char* rest = std::strrchr(text, ')');
  int parent_number = 0, group_number = 0;
  if (!rest || std::sscanf(rest + 1, " %*c %d %d", &parent_number, &group_number) != 2) return false;
  parent = parent_number;
  group = group_number;
  return true;
}

// Whether a shell with job control could continue the show once stopped: not
// when it leads its own session (as a served session's program does), nor when
// its process group is orphaned, with no process of the session outside the
// group to continue it. The ancestors are what a shell would be among.
bool job_control_can_resume() {
  const pid_t session = getsid(0), group = getpgrp();
  if (session == getpid()) return false;
  pid_t pid = getppid();
  for (int depth = 0; depth < 32 && pid > 1; ++depth) {
    if (getsid(pid) != session) return false;
    pid_t parent = 0, their_group = 0;
    if (!parent_and_group(pid, parent, their_group)) return getpgid(pid) != group;
    if (their_group != group) return true;
    pid = parent;
  }
  return false;
}

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

Terminal::Terminal(int in_fd, int out_fd) : Terminal(in_fd, out_fd, terminal_kind_of_environment()) {}

Terminal::Terminal(int in_fd, int out_fd, TerminalKind kind)
    : in_fd_(in_fd),
      out_fd_(out_fd),
      in_is_tty_(isatty(in_fd) == 1),
      typed_input_(in_is_tty_ || isatty(out_fd) == 1 ? TypedInput::keys : TypedInput::lines),
      renderer_(kind) {
  // The handlers give back the one terminal whose path they hold; a second would take it over.
  if (signal_path.wake_read >= 0)
    throw std::logic_error("a second terminal device while the first still holds the terminal");
  time_reported_ = last_byte_ = now();
  size_ = query_size();
  if (too_small(size_)) throw TerminalTooSmall(too_small_message(size_, "zepmorl", "\n"));

  deadline_timer_.fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (deadline_timer_.fd < 0) fail("timerfd_create");

  int wake_pipe[2];
  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
  signal_path = SignalPath{in_fd, out_fd, in_is_tty_, {}, {}, wake_pipe[0], wake_pipe[1]};
  if (in_is_tty_ && tcgetattr(in_fd, &signal_path.saved) != 0) {
    const int error = errno;
    close(wake_pipe[0]);
    close(wake_pipe[1]);
    signal_path = SignalPath{};
    throw std::system_error(error, std::generic_category(), "tcgetattr");
  }
  signal_path.raw = signal_path.saved;
  cfmakeraw(&signal_path.raw);
  signal_path.raw.c_cc[VMIN] = 1;
  signal_path.raw.c_cc[VTIME] = 0;
  const TerminalModes modes = terminal_modes(kind);
  signal_path.enter = modes.enter;
  signal_path.leave_modes = modes.leave;
  prepare_leave("");

  // A reader that went away is reported by write as EPIPE; kept so until exit.
  signal(SIGPIPE, SIG_IGN);
  const auto take = [this](int sig, void (*handler)(int), int flags, bool unless_ignored) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) fail("sigaction");
    // Ignored at start (nohup, a background job): stays ignored.
    if (unless_ignored && current.sa_handler == SIG_IGN) return;
    if (!install(sig, handler, flags, &previous_[sig])) fail("sigaction");
    replaced_[sig] = true;
  };

  try {
    // A handler refused leaves the terminal untaken, the others put back.
    for (int sig : ending_signals) take(sig, on_ending_signal, 0, true);
    for (int sig : crash_signals) take(sig, on_ending_signal, SA_RESETHAND | SA_NODEFER, false);
    take(SIGTSTP, on_stop, 0, true);
    take(SIGCONT, on_continue, SA_RESTART, false);
    take(SIGWINCH, on_resize, SA_RESTART, false);
    // Type-ahead is the show's input: TCSANOW keeps it.
    if (in_is_tty_ && tcsetattr(in_fd, TCSANOW, &signal_path.raw) != 0) fail("tcsetattr");
    send(std::string(signal_path.enter));
  } catch (...) {
    give_back();
    throw;
  }
}

Terminal::OwnedFd::~OwnedFd() {
  if (fd >= 0) close(fd);
}

Terminal::~Terminal() {
  try {
    flush();
  } catch (const OutputLost&) {
  }
  give_back();
}

void Terminal::give_back() {
  // Signals wait until it is done: a continue meanwhile would take the terminal again.
  const sigset_t handled = handled_mask();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &handled, &before);
  for (int sig = 1; sig < NSIG; ++sig)
    if (replaced_[sig]) sigaction(sig, &previous_[sig], nullptr);
  // The last screen stays; the cursor goes below it, for what the shell writes next.
  const int i = signal_path.leave_index;
  write_fully(out_fd_, signal_path.leave[i], signal_path.leave_size[i], handler_write_wait_ms);
  if (in_is_tty_) tcsetattr(in_fd_, TCSANOW, &signal_path.saved);
  close(signal_path.wake_read);
  close(signal_path.wake_write);
  signal_path = SignalPath{};
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

TerminalSize Terminal::query_size() const {
  winsize ws{};
  for (int fd : {out_fd_, in_fd_})
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) return {ws.ws_row, ws.ws_col};
  return {};
}

void Terminal::present(const Screen& screen) {
  shown_ = screen;
  have_frame_ = true;
  frame_.clear();
  renderer_.render(screen, size_, frame_);
  std::string fresh_line;
  renderer_.fresh_line(screen, fresh_line);
  prepare_leave(fresh_line);
  pending_ += frame_;
  flush();
}

void Terminal::repaint() {
  if (!have_frame_) return;
  renderer_.invalidate();
  present(Screen(shown_));
}

void Terminal::beep() { pending_ += '\a'; }

void Terminal::flush() {
  if (pending_.empty()) return;
  std::string bytes;
  bytes.swap(pending_);
  send(bytes);
}

SteadyTime Terminal::now() { return std::chrono::steady_clock::now(); }

std::chrono::nanoseconds Terminal::time_of_day() {
  return local_time_of_day();
}

void Terminal::sleep_until(SteadyTime deadline, KeyQueue& keys) {
  while (now() < deadline) wait_once(&deadline, keys);
}

void Terminal::wait_for_key(KeyQueue& keys) {
  while (keys.empty()) {
    if (!input_open_ && !decoder_.pending()) throw InputEnded(input_end_);
    wait_once(nullptr, keys);
  }
}

void Terminal::wait_once(const SteadyTime* deadline, KeyQueue& keys) {
  using namespace std::chrono;
  flush();
  SteadyTime until = deadline ? *deadline : SteadyTime::max();
  if (decoder_.pending()) until = std::min(until, last_byte_ + KeyDecoder::escape_timeout);
  if (repaint_due_) until = std::min(until, last_repaint_ + repaint_interval);
  int timeout_ms = -1;
  itimerspec alarm{};
  if (until != SteadyTime::max()) {
    if (until <= now()) {
      timeout_ms = 0;
    } else {
      // The steady clock is CLOCK_MONOTONIC, so its time points are the timer's.
      const auto since_boot = duration_cast<nanoseconds>(until.time_since_epoch()).count();
      alarm.it_value.tv_sec = static_cast<time_t>(since_boot / 1'000'000'000);
      alarm.it_value.tv_nsec = static_cast<long>(since_boot % 1'000'000'000);
    }
  }
  // Unarmed, the timer would never end the wait.
  if (timerfd_settime(deadline_timer_.fd, TFD_TIMER_ABSTIME, &alarm, nullptr) != 0) fail("timerfd_settime");
  // The output asks for no event: poll still tells when it has hung up or lost its reader.
  pollfd fds[4] = {{signal_path.wake_read, POLLIN, 0},
                   {input_open_ ? in_fd_ : -1, POLLIN, 0},
                   {deadline_timer_.fd, POLLIN, 0},
                   {out_fd_, 0, 0}};
  const int ready = ::poll(fds, 4, timeout_ms);
  if (fds[2].revents) {
    std::uint64_t expirations;
    [[maybe_unused]] const ssize_t n = ::read(deadline_timer_.fd, &expirations, sizeof expirations);
  }
  if (ready < 0 && errno != EINTR) fail("poll");
  if (ready >= 0) {
    // Only time in which no byte was waiting counts: bytes that sat in the
    // buffer while the show was busy came together, however long it took.
    if (fds[1].revents) read_input(keys);
    else report_time_to_decoder(keys);
    // Before the wake-ups: a hang-up may bring a SIGCONT too, whose repaint would fail quietly.
    if (terminal_gone()) throw InputEnded(input_end_);
    if (fds[3].revents & (POLLHUP | POLLERR)) throw OutputLost("the output went away");
    if (fds[0].revents) handle_wakeups();
    repaint_when_due();
  }
  for (int n = decoder_.take_refusals(); n > 0; --n) beep();
}

// A pipe or file at its end still lets the show play on to where it needs a key;
// a terminal that has hung up cannot show it, so nothing is worth waiting for.
bool Terminal::terminal_gone() const { return !input_open_ && in_is_tty_; }

void Terminal::read_input(KeyQueue& keys) {
  unsigned char buffer[4096];
  const ssize_t n = ::read(in_fd_, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    input_open_ = false;
    // In raw mode a terminal reads nothing only once it has hung up.
    input_end_ = n == 0 && !in_is_tty_ ? "input ended before the show was over"
                                       : "the terminal went away before the show was over";
    return;
  }
  // The time since the last byte tells a lone Esc, or a CR and a separate LF, apart.
  time_reported_ = last_byte_ = now();
  for (ssize_t i = 0; i < n; ++i) {
    note_paste_marker(buffer[i]);
    // With the terminal's own signal keys off, Ctrl+Z is ours to act on; the keys after it wait.
    if (buffer[i] == ctrl_z && in_is_tty_ && !in_paste_) {
      suspend();
      continue;
    }
    decoder_.feed(buffer[i], keys);
  }
}

void Terminal::note_paste_marker(std::uint8_t byte) {
  recent_bytes_ += static_cast<char>(byte);
  if (recent_bytes_.size() > sizeof paste_start - 1) recent_bytes_.erase(0, 1);
  if (recent_bytes_ == paste_start) in_paste_ = true;
  if (recent_bytes_ == paste_end) in_paste_ = false;
}

// As the terminal driver would for the key: the whole process group stops,
// the handler giving the terminal back first and taking it again on continue.
// Where no shell could continue it, the key does nothing.
void Terminal::suspend() {
  if (!replaced_[SIGTSTP] || !job_control_can_resume()) return;
  flush();
  kill(0, SIGTSTP);
  handle_wakeups();
}

void Terminal::report_time_to_decoder(KeyQueue& keys) {
  const SteadyTime now_time = now();
  const auto passed = std::chrono::floor<std::chrono::milliseconds>(now_time - time_reported_);
  time_reported_ += passed;
  decoder_.elapsed(passed, keys);
}

void Terminal::handle_wakeups() {
  char why[64];
  bool again = false;
  for (ssize_t n; (n = ::read(signal_path.wake_read, why, sizeof why)) > 0;) again = true;
  if (!again) return;
  size_ = query_size();
  repaint_due_ = true;
  repaint_when_due();
}

// A storm of window resizes costs one repaint an interval, the last size's.
void Terminal::repaint_when_due() {
  if (!repaint_due_ || now() < last_repaint_ + repaint_interval) return;
  repaint_due_ = false;
  last_repaint_ = now();
  size_ = query_size();
  repaint();
}

void Terminal::send(const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = ::write(out_fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd out{out_fd_, POLLOUT, 0};
      ::poll(&out, 1, -1);
      continue;
    }
    if (n <= 0) throw OutputLost(n < 0 ? std::strerror(errno) : "nothing written");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace zepmorl
