#pragma once
// The built program on a fresh pseudo-terminal, as a user's shell would start
// it: its own session with the terminal as its controlling one. Keys are
// written to the master, everything the program writes is read back into a
// libvterm screen, and its end is waited for with a bound: a program that
// does not end in time is killed, so no test can hang on it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "harness/pty.hpp"
#include "support/vterm_replay.hpp"

namespace zepmorl::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Input {
  terminal,  // the pty
  dev_null,  // at end of file from the start
  pipe,      // written by type(), ended by close_input()
};
enum class Output {
  terminal,  // the pty
  pipe,      // read back like the pty; close_output_reader() makes it a broken pipe
};

struct SessionOptions {
  int rows = 25;
  int columns = 80;
  // The libvterm screen's size when it must outgrow the pty for a resize; 0: the pty's.
  int screen_rows = 0;
  int screen_columns = 0;
  Input input = Input::terminal;
  Output output = Output::terminal;
  // Starts it as a shell starts a job: a process group that may stop.
  bool job_control = false;
  // As nohup starts it.
  bool ignore_hangup = false;
  // Off: the pty is only its input and output, so a hang-up sends it no signal at all.
  bool controlling_terminal = true;
  // Another program to run instead of the show, with its arguments (found on PATH).
  std::vector<std::string> command = {};
};

// How the program ended.
struct Ending {
  bool exited = false;
  int status = -1;  // when exited
  int signal = 0;   // when killed by a signal
  Clock::time_point at;
  double cpu_seconds = 0;

  friend std::ostream& operator<<(std::ostream& out, const Ending& e) {
    if (e.exited) return out << "exit status " << e.status;
    return out << "killed by signal " << e.signal << " (" << strsignal(e.signal) << ")";
  }
};

inline bool same_termios(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

inline bool is_raw(const termios& t) { return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0; }

inline std::string describe(const termios& t) {
  std::ostringstream s;
  s << std::hex << "iflag " << t.c_iflag << " oflag " << t.c_oflag << " cflag " << t.c_cflag << " lflag " << t.c_lflag;
  return s.str();
}

class PtySession {
 public:
  explicit PtySession(SessionOptions options = {})
      : options_(options),
        screen_(options.screen_rows ? options.screen_rows : options.rows,
                options.screen_columns ? options.screen_columns : options.columns) {
    const harness::PtyPair pty = harness::open_pty(options.rows, options.columns);
    master_ = pty.master;
    const int slave = pty.slave;
    slave_name_ = pty.slave_name;
    tcgetattr(slave, &before_);

    int error_pipe[2], in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, lifeline[2] = {-1, -1};
    if (pipe(error_pipe) != 0) throw std::runtime_error("pipe failed");
    if (options.input == Input::pipe && pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    if (options.output == Output::pipe && pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    if (options.job_control) {
      if (pipe(lifeline) != 0) throw std::runtime_error("pipe failed");
      // The helpers of the process group outlive the program; they come back here to be reaped.
      prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe failed");

    std::vector<char*> argv;
    for (auto& word : options_.command) argv.push_back(word.data());
    if (!argv.empty()) argv.push_back(nullptr);
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      harness::start_session_on(slave, options.controlling_terminal);
      if (options.job_control) make_group_stoppable(lifeline[0], ready[1]);
      const int in = options.input == Input::terminal ? slave
                     : options.input == Input::pipe   ? in_pipe[0]
                                                      : open("/dev/null", O_RDONLY);
      const int out = options.output == Output::terminal ? slave : out_pipe[1];
      dup2(in, 0);
      dup2(out, 1);
      dup2(error_pipe[1], 2);
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
      if (options.ignore_hangup) signal(SIGHUP, SIG_IGN);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      // Exact colours whatever terminal runs the tests: the program picks its colour form from these.
      setenv("TERM", "xterm-direct", 1);
      unsetenv("COLORTERM");
      if (!argv.empty()) {
        execvp(argv[0], argv.data());
        _exit(127);
      }
      execl(ZEPMORL_BINARY, "zepmorl", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(slave);
    close(error_pipe[1]);
    error_ = error_pipe[0];
    if (options.input == Input::pipe) {
      close(in_pipe[0]);
      input_ = in_pipe[1];
      fcntl(input_, F_SETFD, FD_CLOEXEC);
    }
    if (options.output == Output::pipe) {
      close(out_pipe[1]);
      output_ = out_pipe[0];
    }
    close(ready[1]);
    if (options.job_control) {
      close(lifeline[0]);
      lifeline_ = lifeline[1];
      // Until both helpers stand, the program has not been started.
      pid_t helpers[2] = {0, 0};
      for (std::size_t got = 0; got < sizeof helpers;) {
        const ssize_t n = read(ready[0], reinterpret_cast<char*>(helpers) + got, sizeof helpers - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      helpers_[0] = helpers[0];
      helpers_[1] = helpers[1];
    }
    close(ready[0]);
    for (int fd : {master_, error_, output_, input_})
      if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  ~PtySession() {
    if (!ending_) {
      kill(pid_, SIGKILL);
      reap(true);
    }
    for (pid_t helper : helpers_)
      if (helper > 0) kill(helper, SIGKILL);
    if (lifeline_ >= 0) close(lifeline_);
    for (pid_t helper : helpers_)
      if (helper > 0) waitpid(helper, nullptr, 0);
    for (int fd : {master_, error_, output_, input_})
      if (fd >= 0) close(fd);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  VtermReplay& screen() { return screen_; }
  // Every byte the program wrote to its output, in order.
  const std::string& output() const { return transcript_; }
  std::string error_output() {
    pump();
    return errors_;
  }
  const termios& termios_before() const { return before_; }

  // The terminal's modes now, read on the slave side, opened by its name.
  termios termios_now() const {
    termios t{};
    const int fd = open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + slave_name_);
    tcgetattr(fd, &t);
    close(fd);
    return t;
  }

  // Keys, as a terminal sends them; waits while the program is busy, reading its output meanwhile.
  void type(std::string_view bytes) {
    const int fd = options_.input == Input::pipe ? input_ : master_;
    const auto give_up = Clock::now() + 10s;
    while (!bytes.empty()) {
      const ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("cannot type: " + std::string(strerror(errno)));
      if (Clock::now() > give_up) throw std::runtime_error("the program took no keys for 10 s");
      // Writes on the moment there is room again: a gap would look like a pause in the typing.
      pollfd fds[2] = {{fd, POLLOUT, 0}, {master_, POLLIN, 0}};
      poll(fds, 2, 5);
      pump();
    }
  }

  // The input pipe's writer goes away.
  void close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  // The terminal goes away, as when its window is closed.
  void hang_up() {
    pump();
    close(master_);
    master_ = -1;
  }
  // The output pipe's reader goes away.
  void close_output_reader() {
    if (output_ >= 0) close(output_);
    output_ = -1;
  }
  // The kernel tells the foreground process group with SIGWINCH.
  void resize(int rows, int columns) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(columns);
    ioctl(master_, TIOCSWINSZ, &ws);
  }
  void send_signal(int sig) { kill(pid_, sig); }
  // Bytes the program wrote to the terminal that nobody has read yet.
  int unread_output() const {
    int n = 0;
    ioctl(master_, FIONREAD, &n);
    return n;
  }
  // Bytes written to the terminal by someone else, such as the shell.
  void write_as_other_program(std::string_view bytes) {
    const int fd = open(slave_name_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + slave_name_);
    while (!bytes.empty()) {
      const ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n <= 0) break;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    close(fd);
  }

  // Reads what has come, waiting up to `wait` for the first of it.
  void pump(Clock::duration wait = 0ms) {
    pollfd fds[3] = {{master_, POLLIN, 0}, {output_, POLLIN, 0}, {error_, POLLIN, 0}};
    const int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (poll(fds, 3, timeout) <= 0) return;
    drain(master_, true);
    drain(output_, true);
    drain(error_, false);
  }

  // Reads output until the screen satisfies the condition; gives the moment it did, or nullopt.
  std::optional<Clock::time_point> wait_until(const std::function<bool(const VtermReplay&)>& condition,
                                              Clock::duration timeout) {
    const auto give_up = Clock::now() + timeout;
    for (;;) {
      pump();
      if (condition(screen_)) return Clock::now();
      if (Clock::now() > give_up) return std::nullopt;
      if (ending_ || poll_status(false)) {
        // Nothing more will come once it has ended and the last bytes are read.
        pump(20ms);
        if (condition(screen_)) return Clock::now();
        return std::nullopt;
      }
      pump(10ms);
    }
  }

  // Waits for the end, reading output meanwhile; nullopt if it did not end in time.
  std::optional<Ending> wait_exit(Clock::duration timeout) {
    const auto give_up = Clock::now() + timeout;
    while (!ending_ && Clock::now() < give_up) {
      pump(10ms);
      poll_status(false);
    }
    if (!ending_) return std::nullopt;
    // What it wrote just before the end is still on its way.
    for (int i = 0; i < 5; ++i) pump(5ms);
    return ending_;
  }

  // Waits until it has stopped (job control).
  bool wait_stopped(Clock::duration timeout) {
    const auto give_up = Clock::now() + timeout;
    while (Clock::now() < give_up) {
      if (poll_status(true)) return !ending_;
      pump(10ms);
    }
    return false;
  }

 private:
  // Two helpers keep the program's process group from being orphaned, as a
  // shell does for its jobs: the kernel drops a stop signal sent to an orphaned group.
  static void make_group_stoppable(int lifeline, int ready) {
    const pid_t group = getpid();
    int joined[2];
    if (pipe(joined) != 0) _exit(126);
    const pid_t outer = fork();
    if (outer == 0) {
      // Nothing of the terminal may stay open here, or closing the master would not hang it up.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != lifeline && fd != joined[1]) close(fd);
      setpgid(0, 0);
      if (fork() == 0) {
        setpgid(0, group);
        const pid_t inner = getpid();
        [[maybe_unused]] ssize_t n = write(joined[1], &inner, sizeof inner);
        close(joined[1]);
        char c;
        n = read(lifeline, &c, 1);
        _exit(0);
      }
      close(joined[1]);
      char c;
      [[maybe_unused]] ssize_t n = read(lifeline, &c, 1);
      _exit(0);
    }
    close(joined[1]);
    pid_t inner = 0;
    [[maybe_unused]] ssize_t n = read(joined[0], &inner, sizeof inner);
    close(joined[0]);
    const pid_t helpers[2] = {outer, inner};
    n = write(ready, helpers, sizeof helpers);
  }

  void drain(int fd, bool to_screen) {
    if (fd < 0) return;
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      if (to_screen) {
        transcript_ += bytes;
        held_ += bytes;
        // libvterm shows a character cut by the end of one write as U+FFFD,
        // so the screen gets only whole characters, the rest with the next read.
        const std::size_t whole = whole_characters(held_);
        screen_.feed(std::string_view(held_).substr(0, whole));
        held_.erase(0, whole);
      } else {
        errors_ += bytes;
      }
    }
  }

  // How much of the bytes ends with a whole UTF-8 character.
  static std::size_t whole_characters(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
      const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
      if ((b & 0xC0) == 0x80) continue;
      const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      return length > back ? bytes.size() - back : bytes.size();
    }
    return bytes.size();
  }

  // True when it has ended, or, with stops, stopped.
  bool poll_status(bool stops) {
    if (ending_) return true;
    int status = 0;
    rusage usage{};
    const pid_t got = wait4(pid_, &status, WNOHANG | (stops ? WUNTRACED : 0), &usage);
    if (got != pid_) return false;
    if (WIFSTOPPED(status)) return true;
    record(status, usage);
    return true;
  }

  void reap(bool block) {
    int status = 0;
    rusage usage{};
    if (wait4(pid_, &status, block ? 0 : WNOHANG, &usage) == pid_) record(status, usage);
  }

  void record(int status, const rusage& usage) {
    Ending e;
    e.at = Clock::now();
    e.exited = WIFEXITED(status);
    e.status = e.exited ? WEXITSTATUS(status) : -1;
    e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    e.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    ending_ = e;
  }

  SessionOptions options_;
  VtermReplay screen_;
  int master_ = -1;
  int error_ = -1;
  int input_ = -1;
  int output_ = -1;
  int lifeline_ = -1;
  pid_t helpers_[2] = {0, 0};
  std::string slave_name_;
  termios before_{};
  pid_t pid_ = -1;
  Clock::time_point started_;
  std::optional<Ending> ending_;
  std::string transcript_;
  std::string held_;  // the start of a character not yet fed to the screen
  std::string errors_;
};

}  // namespace zepmorl::testing
