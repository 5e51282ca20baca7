// The programs' command line: --help and --version answer and exit, anything
// else is refused in one line, and none of it starts the show.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace zepmorl {
namespace {

using namespace std::chrono_literals;

struct Finished {
  int status = -1;  // the exit status, or -1 when it did not exit by itself
  std::string out, err;
};

// Runs the program with no terminal, no display and empty input; a program
// that started the show instead would end on that input, or be killed.
Finished run(const std::string& program, const std::vector<std::string>& args, const char* output = nullptr) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    if (output) dup2(open(output, O_WRONLY), STDOUT_FILENO);
    else dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in}) close(fd);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  Finished result;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || poll(fds, 2, static_cast<int>(left.count())) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  for (const auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

struct Program {
  const char* binary;
  std::string name;
};

const Program programs[] = {
    {ZEPMORL_BINARY, "zepmorl"},
#ifdef ZEPMORL_WINDOW_BINARY
    {ZEPMORL_WINDOW_BINARY, "zepmorl-window"},
#endif
};

TEST(Arguments, HelpGivesTheUsageAndWhereTheManualIs) {
  for (const auto& program : programs) {
    SCOPED_TRACE(program.name);
    const Finished r = run(program.binary, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: " + program.name + " [--help | --version]\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Ctrl+C"), std::string::npos) << "says how to leave mid-show";
    EXPECT_NE(r.out.find("man " + program.name), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("man -l man/zepmorl.6"), std::string::npos) << r.out;
    // Short: it fits one screen with the prompt below it.
    EXPECT_LT(std::count(r.out.begin(), r.out.end(), '\n'), 24);
    // Nothing of the show: no cursor hidden, no screen cleared.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  }
}

TEST(Arguments, VersionIsTheProjectsVersion) {
  for (const auto& program : programs) {
    const Finished r = run(program.binary, {"--version"});
    EXPECT_EQ(r.status, 0) << program.name;
    EXPECT_EQ(r.out, program.name + " " + ZEPMORL_VERSION + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Arguments, AnythingElseIsOneLineAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // after "NAME: "
  };
  const Case cases[] = {
      {{"-h"}, "unknown argument '-h' (it takes only --help or --version)"},
      {{"--hel"}, "unknown argument '--hel' (it takes only --help or --version)"},
      {{""}, "unknown argument '' (it takes only --help or --version)"},
      {{"pa3xyz", "--help"}, "unknown argument 'pa3xyz' (it takes only --help or --version)"},
      {{"--help", "--version"}, "unexpected argument '--version' after --help"},
      {{"--version", "x"}, "unexpected argument 'x' after --version"},
      // What would retitle or reset the terminal reaches it as plain text.
      {{"\x1b]0;owned\a\x1b" "c"}, "unknown argument '\\x1b]0;owned\\x07\\x1bc' (it takes only --help or --version)"},
      {{"caf\xc3\xa9\\"}, "unknown argument 'caf\\xc3\\xa9\\x5c' (it takes only --help or --version)"},
  };
  for (const auto& program : programs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(program.name + " " + c.args[0]);
      const Finished r = run(program.binary, c.args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, program.name + ": " + c.line + "\n");
    }
  }
}

TEST(Arguments, UsageThatCannotBeWrittenFails) {
  for (const auto& program : programs) {
    const Finished r = run(program.binary, {"--help"}, "/dev/full");
    EXPECT_EQ(r.status, 1) << program.name;
    EXPECT_EQ(r.err, program.name + ": cannot write: No space left on device\n");
  }
}

}  // namespace
}  // namespace zepmorl
