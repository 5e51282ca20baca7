// The served show (deploy/serve-loopback) as a visitor with PuTTY sees it,
// over telnet and over SSH, PuTTY drawing on a virtual X server: every held
// screen read back and held against the model. Needs root, as serving does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/ansi_sys_checker.hpp"
#include "clients/terminal_window.hpp"
#include "harness/served.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* title = "zepmorl-putty-test";

// PuTTY's settings for every session it opens: the window kept after the show
// ends, the PC's colours as its sixteen, and the terminal type it sends.
void write_putty_settings(const fs::path& home, const std::string& terminal_type) {
  fs::create_directories(home / ".putty" / "sessions");
  std::ofstream s(home / ".putty" / "sessions" / "Default%20Settings");
  s << "TerminalType=" << terminal_type << "\nCloseOnExit=0\nWarnOnClose=0\nScrollBar=0\nBlinkCur=0\n"
    << "TermWidth=80\nTermHeight=25\nFontName=client:DejaVu Sans Mono 12\nWinTitle=" << title
    << "\nNoRemoteWinTitle=1\nColour5=255,255,255\n";
  for (int i = 0; i < 16; ++i) {
    const Rgb c = testing::ansi_palette_entry(i);
    s << "Colour" << 6 + 2 * (i % 8) + i / 8 << '=' << int(c.r) << ',' << int(c.g) << ',' << int(c.b) << '\n';
  }
}

std::string host_key_fingerprint(const std::string& keys) {
  const testing::Run run = testing::run("ssh-keygen -l -E sha256 -f " + keys + "/ssh_host_ed25519_key.pub");
  const auto start = run.output.find("SHA256:");
  return start == std::string::npos ? "" : run.output.substr(start, run.output.find(' ', start) - start);
}

class ServedThroughPutty : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = ::testing::TempDir() + "zepmorl-putty-keys-" + std::to_string(getpid());
    log_ = ::testing::TempDir() + "zepmorl-putty-serve-" + std::to_string(getpid()) + ".log";
    served_ = new testing::Served(keys_, 4, 300, log_);
  }
  static void TearDownTestSuite() {
    delete served_;
    fs::remove_all(keys_);
  }

  // Plays the whole show through putty with these arguments before the host.
  void play(const std::string& name, const std::string& terminal_type, std::vector<std::string> protocol) {
    ASSERT_TRUE(served_->ready()) << testing::read_text(log_);
    const std::vector<testing::ModelScreen> model = testing::model_screens();
    const fs::path home = fs::path(::testing::TempDir()) / ("zepmorl-putty-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home / ".config");
    write_putty_settings(home, terminal_type);
    std::vector<std::string> argv = {"putty"};
    argv.insert(argv.end(), protocol.begin(), protocol.end());
    argv.push_back("127.0.0.1");
    testing::Xvfb xvfb("1280x800");
    testing::XClient x(xvfb.display());
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    testing::TerminalWindow putty(xvfb.display(), home, argv);
    const auto window = x.find(title, 30s);
    ASSERT_TRUE(window) << "putty opened no window: " << testing::read_text(home / "terminal.log");
    x.focus(*window);

    // PuTTY draws whole cells of its font's size, centred in its window by a border as wide on every side.
    const auto size = x.size_of(*window);
    const int cell_width = size.width / 80, cell_height = size.height / 25;
    std::optional<testing::Grid> grid = testing::Grid{(size.width - 80.0 * cell_width) / 2,
                                                      (size.height - 25.0 * cell_height) / 2, double(cell_width),
                                                      double(cell_height)};
    ASSERT_TRUE(grid) << "the title card never showed as cells of 80 x 25";
    const auto results = testing::play_in(x, *window, *grid, terminal_kind(terminal_type.c_str(), nullptr), model, nullptr, (home / "unreached.ppm").string(), false);
    std::cout << "putty " << name << " (TERM=" << terminal_type << ", cell " << grid->width << "x" << grid->height
              << " px): cells matched per held screen\n";
    for (const auto& r : results)
      std::cout << "  " << r.label << ": " << r.verdict.matched << "/" << r.verdict.judged
                << (r.passed_by ? " (passed by before a look)" : r.reached ? "" : " (not reached)") << "\n";
    ASSERT_EQ(results.size(), model.size()) << (home / "unreached.ppm").string() << "\n" << results.back().verdict.misses;
    for (const auto& r : results) {
      SCOPED_TRACE(r.label);
      if (r.passed_by) continue;
    EXPECT_TRUE(r.reached);
      EXPECT_GE(r.verdict.matched * 1000, r.verdict.judged * 995) << r.verdict.misses;
    }
    if (!HasFailure()) fs::remove_all(home);
  }

  static std::string keys_, log_;
  static testing::Served* served_;
};

std::string ServedThroughPutty::keys_, ServedThroughPutty::log_;
testing::Served* ServedThroughPutty::served_ = nullptr;

// PuTTY's own terminal type, as a newcomer leaves it.
TEST_F(ServedThroughPutty, OverTelnetEveryHeldScreenMatchesTheModel) {
  play("telnet", "xterm", {"-telnet", "-P", std::to_string(served_->telnet_port)});
}

// The type PuTTY's own terminfo entry has, which only ncurses-term brings: the
// visitor's type looked up on the host as a local one is.
TEST_F(ServedThroughPutty, OverSshEveryHeldScreenMatchesTheModel) {
  const std::string fingerprint = host_key_fingerprint(keys_);
  ASSERT_FALSE(fingerprint.empty());
  play("ssh", "putty-256color",
       {"-ssh", "-P", std::to_string(served_->ssh_port), "-l", served_->account, "-hostkey", fingerprint});
}

// What a client that names no terminal is sent must show on any terminal:
// ASCII and nothing but ANSI.SYS's sequences, which every kind knows.
void expect_plain(const std::string& bytes) {
  ASSERT_NE(bytes.find("\x1b[2J"), std::string::npos) << "no screen came: " << bytes.substr(0, 200);
  EXPECT_EQ(bytes.find("\x1b[?"), std::string::npos) << "a private mode";
  testing::AnsiSysChecker ansi_sys(25, 80, true);
  ansi_sys.feed(bytes);
  EXPECT_EQ(ansi_sys.faults(), std::vector<std::string>{});
  EXPECT_EQ(ansi_sys.scrolls(), 0);
}

// A telnet client that refuses to send a terminal type (and every other
// option but its size), as a bare one does.
std::string telnet_without_a_type(int port, std::chrono::milliseconds wait) {
  std::string text;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return text;
  constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240, NAWS = 31;
  enum { data, iac, option, sub, sub_iac } state = data;
  unsigned char verb = 0;
  auto give_up = std::chrono::steady_clock::now() + wait;
  bool drawing = false;
  for (;;) {
    // The first screen is enough, once it has come whole.
    if (!drawing && text.find("\x1b[2J") != std::string::npos)
      drawing = true, give_up = std::min(give_up, std::chrono::steady_clock::now() + 2s);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    unsigned char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const unsigned char c = buffer[i];
      switch (state) {
        case data:
          if (c == IAC) state = iac;
          // Outside binary mode a bare CR goes as CR NUL.
          else if (!(c == 0 && !text.empty() && text.back() == '\r')) text += static_cast<char>(c);
          break;
        case iac:
          if (c == IAC) text += static_cast<char>(c), state = data;
          else if (c == SB) state = sub;
          else if (c >= WILL) verb = c, state = option;
          else state = data;
          break;
        case option: {
          std::string reply;
          if (verb == DO && c == NAWS) reply = std::string("\xff\xfb\x1f\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0", 12);
          else if (verb == DO) reply = {static_cast<char>(IAC), static_cast<char>(WONT), static_cast<char>(c)};
          else if (verb == WILL) reply = {static_cast<char>(IAC), static_cast<char>(DONT), static_cast<char>(c)};
          [[maybe_unused]] const ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          state = data;
          break;
        }
        case sub: state = c == IAC ? sub_iac : sub; break;
        case sub_iac: state = c == SE ? data : sub; break;
      }
    }
  }
  close(fd);
  return text;
}

TEST_F(ServedThroughPutty, ATelnetClientThatSendsNoTerminalTypeGetsWhatEveryTerminalShows) {
  ASSERT_TRUE(served_->ready());
  expect_plain(telnet_without_a_type(served_->telnet_port, 20s));
}

TEST_F(ServedThroughPutty, AnSshSessionWithoutATerminalGetsWhatEveryTerminalShows) {
  ASSERT_TRUE(served_->ready());
  const testing::Run ssh = testing::run("ssh -T -p " + std::to_string(served_->ssh_port) +
                                            " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                                            " -o BatchMode=yes -o LogLevel=ERROR " +
                                            served_->account + "@127.0.0.1",
                                        10s);
  expect_plain(ssh.output);
}

}  // namespace
}  // namespace zepmorl

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) {
    std::cout << "skipped: serving needs root (sshd runs as root and drops to the account)\n";
    return 77;
  }
  struct stat root_folder {};
  if (stat("/", &root_folder) == 0 && (root_folder.st_mode & S_IXOTH) == 0) {
    std::cout << "skipped: the root folder is closed to other users, so the account cannot run the show\n";
    return 77;
  }
  if (!zepmorl::testing::Xvfb::available() || std::system("command -v putty >/dev/null 2>&1") != 0) {
    std::cout << "skipped: no Xvfb or no putty (Debian packages xvfb and putty)\n";
    return 77;
  }
  return RUN_ALL_TESTS();
}
