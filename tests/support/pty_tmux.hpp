#pragma once
// A tmux server of its own for one test: a private socket, no configuration
// file, killed with everything in it when the test ends.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zepmorl::testing {

class Tmux {
 public:
  Tmux() {
    static std::atomic<int> counter{0};
    socket_ = "zepmorl-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  }
  ~Tmux() {
    run("kill-server");
    const char* dir = std::getenv("TMUX_TMPDIR");
    std::remove(((dir && *dir ? dir : "/tmp") + std::string("/tmux-") + std::to_string(getuid()) + "/" + socket_).c_str());
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  static bool available() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

  // One tmux command line, its arguments quoted already; gives what it printed.
  std::string run(const std::string& arguments, int* status = nullptr) const {
    const std::string command = "env -u TMUX tmux -L " + socket_ + " -f /dev/null " + arguments + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int result = pclose(pipe);
    if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return out;
  }

  static std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }

  // The pane's rows as plain text.
  std::vector<std::string> rows(const std::string& target) const {
    std::vector<std::string> lines;
    const std::string text = run("capture-pane -p -t " + target);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

 private:
  std::string socket_;
};

}  // namespace zepmorl::testing
