// The keyboard a terminal but the show written elsewhere: it plays into the
// file as it would on the screen, and whoever sits at the keyboard is told
// once, on standard error, that nothing will appear in front of them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "harness/pty.hpp"
#include "harness/show_texts.hpp"
#include "support/pty_screen.hpp"
#include "support/pty_session.hpp"
#include "support/vterm_replay.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono_literals;
using harness::credit_line;
using harness::show_length;
using testing::Clock;
using testing::row_text;
using testing::VtermReplay;

constexpr char warning[] = "zepmorl: output is not to a terminal";

enum class To { terminal, file, pipe };

struct Wiring {
  const char* name;
  To keyboard;  // terminal or pipe
  To output;    // terminal or file
  To error;     // terminal or file
  bool warns;
};
void PrintTo(const Wiring& w, std::ostream* out) { *out << w.name; }

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The program on a fresh pty as its controlling terminal, each of its three
// descriptors on the pty, a file or (the keyboard only) a pipe.
class WiredProgram {
 public:
  explicit WiredProgram(const Wiring& wiring) : wiring_(wiring) {
    const harness::PtyPair pty = harness::open_pty(25, 80);
    master_ = pty.master;
    const int slave = pty.slave;
    slave_name_ = pty.slave_name;
    tcgetattr(slave, &before_);
    const std::string stem = ::testing::TempDir() + "zepmorl-" + std::to_string(getpid()) + "-" + wiring.name;
    output_path_ = stem + ".out";
    error_path_ = stem + ".err";
    int keys[2] = {-1, -1};
    if (wiring.keyboard == To::pipe && pipe(keys) != 0) throw std::runtime_error("pipe failed");
    const auto open_file = [](const std::string& path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); };
    const int out = wiring.output == To::terminal ? slave : open_file(output_path_);
    const int err = wiring.error == To::terminal ? slave : open_file(error_path_);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      harness::start_session_on(slave);
      dup2(wiring.keyboard == To::terminal ? slave : keys[0], 0);
      dup2(out, 1);
      dup2(err, 2);
      for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      execl(ZEPMORL_BINARY, "zepmorl", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(slave);
    if (out != slave) close(out);
    if (err != slave) close(err);
    if (keys[0] >= 0) close(keys[0]);
    keys_ = keys[1];
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }

  ~WiredProgram() {
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, keys_})
      if (fd >= 0) close(fd);
    std::remove(output_path_.c_str());
    std::remove(error_path_.c_str());
  }
  WiredProgram(const WiredProgram&) = delete;
  WiredProgram& operator=(const WiredProgram&) = delete;

  pid_t pid() const { return pid_; }
  const termios& termios_before() const { return before_; }
  termios termios_now() const {
    termios t{};
    const int fd = open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) tcgetattr(fd, &t), close(fd);
    return t;
  }

  // Everything written to the pty so far.
  const std::string& terminal_bytes() {
    char buffer[65536];
    for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) on_terminal_.append(buffer, static_cast<std::size_t>(n));
    return on_terminal_;
  }
  std::string output_file() const { return file_text(output_path_); }
  std::string error_file() const { return file_text(error_path_); }
  // What went to standard error, wherever that is.
  std::string error_text() { return wiring_.error == To::terminal ? terminal_bytes() : error_file(); }

  void type(std::string_view bytes) {
    const int fd = wiring_.keyboard == To::terminal ? master_ : keys_;
    while (!bytes.empty()) {
      const ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("cannot type");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Polls the condition, reading the pty meanwhile, until it holds or the program has ended.
  bool wait_for(const std::function<bool()>& condition, Clock::duration timeout) {
    const auto give_up = Clock::now() + timeout;
    while (Clock::now() < give_up) {
      terminal_bytes();
      if (condition()) return true;
      if (ended()) return condition();
      pollfd fd{master_, POLLIN, 0};
      poll(&fd, 1, 10);
    }
    return false;
  }

  // The wait status once it has ended.
  std::optional<int> wait_exit(Clock::duration timeout) {
    wait_for([this] { return ended(); }, timeout);
    terminal_bytes();
    return status_;
  }

  bool ended() {
    if (status_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }

 private:
  Wiring wiring_;
  int master_ = -1;
  int keys_ = -1;
  pid_t pid_ = -1;
  std::string slave_name_;
  termios before_{};
  std::string output_path_, error_path_;
  std::string on_terminal_;
  std::optional<int> status_;
};

TEST(OutputElsewhere, IntoAFileTheShowPlaysWholeAndTheTerminalGetsOneLine) {
  WiredProgram program({"FullShow", To::terminal, To::file, To::terminal, true});
  // Keys typed only once the keyboard is raw: typed ahead, the terminal would echo them.
  ASSERT_TRUE(program.wait_for([&] { return testing::is_raw(program.termios_now()); }, 10s));
  program.type("pa3xyz\rJan\r ");
  const auto status = program.wait_exit(show_length + 40s);
  ASSERT_TRUE(status) << "still running after a minute";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;

  EXPECT_EQ(program.terminal_bytes(), std::string(warning) + "\r\n");
  EXPECT_TRUE(testing::same_termios(program.termios_now(), program.termios_before()))
      << testing::describe(program.termios_now());
  // The file holds the show as the terminal would have got it, to the credit line.
  VtermReplay replay(25, 80);
  replay.feed(program.output_file());
  EXPECT_EQ(row_text(replay, 1), credit_line);
  for (int row = 2; row <= 25; ++row) EXPECT_EQ(row_text(replay, row), "") << "row " << row;
  EXPECT_EQ(replay.cursor(), (Position{2, 1}));
  EXPECT_TRUE(replay.cursor_visible());
}

class WhoIsTold : public ::testing::TestWithParam<Wiring> {};

TEST_P(WhoIsTold, OnlyAKeyboardWithoutTheScreenIsToldAndOnlyOnATerminal) {
  const Wiring& wiring = GetParam();
  WiredProgram program(wiring);
  // Once the show is under way (or the program has already given up), what is on standard error stays.
  const auto under_way = [&] {
    return wiring.output == To::file ? !program.output_file().empty()
                                     : program.terminal_bytes().find("\x1b[") != std::string::npos;
  };
  program.wait_for(under_way, 10s);
  if (!program.ended()) kill(program.pid(), SIGTERM);
  ASSERT_TRUE(program.wait_exit(10s));

  const std::string error = program.error_text();
  EXPECT_EQ(count_of(error, warning), wiring.warns ? 1u : 0u) << error;
  if (wiring.warns) {
    EXPECT_EQ(error.rfind(warning, 0), 0u) << "not the first thing said: " << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Wirings, WhoIsTold,
    ::testing::Values(Wiring{"OutputToAFile", To::terminal, To::file, To::terminal, true},
                      Wiring{"AllOnTheTerminal", To::terminal, To::terminal, To::terminal, false},
                      Wiring{"ErrorsToAFileToo", To::terminal, To::file, To::file, false},
                      Wiring{"KeysFromAPipe", To::pipe, To::file, To::terminal, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zepmorl
