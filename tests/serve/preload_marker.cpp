// A library that announces itself on the terminal wherever it is preloaded:
// the sign that a client's LD_PRELOAD reached a process of the show.
#include <unistd.h>

namespace {
[[gnu::constructor]] void announce() {
  constexpr char mark[] = "PRELOADED-INTO-THE-SHOW\r\n";
  [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, mark, sizeof mark - 1);
  n = write(STDERR_FILENO, mark, sizeof mark - 1);
}
}  // namespace
