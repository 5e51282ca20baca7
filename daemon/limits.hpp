#pragma once
// The bounds every visitor is held to.

#include <chrono>
#include <cstddef>

namespace zepmorl::daemon {

// The sanitizers' instrumented frames need far more.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t default_stack_bytes = 1024 * 1024;
inline constexpr std::size_t min_stack_bytes = 512 * 1024;
#else
inline constexpr std::size_t default_stack_bytes = 64 * 1024;
// The show's frames take about a page; the renderer's and the crypto
// library's run on the thread's own stack. The rest is margin.
inline constexpr std::size_t min_stack_bytes = 32 * 1024;
#endif

struct Limits {
  int max_visitors = 1000;
  int max_per_source = 8;
  // The longest a show may play, the visitor idle or not.
  std::chrono::seconds show{300};
  // Until the client has said what terminal it has (telnet) or asked for a
  // shell (SSH); a client that never does is sent away.
  std::chrono::milliseconds grace{10'000};
  // For an SSH client that has spoken to finish the key exchange: its user
  // may be reading the host-key question for the first time.
  std::chrono::seconds login{60};
  // The longest a visitor may leave a prompt or the closing without a key.
  std::chrono::seconds idle{60};
  // The longest a client may leave the show's bytes unread.
  std::chrono::milliseconds stall{10'000};
  // Each visitor's fiber's stack: the show touches a small part of it.
  std::size_t stack_bytes = default_stack_bytes;
  // The threads the shows play on; 0: one per CPU.
  int workers = 0;
  // How long the playing shows get to end once the daemon is told to stop.
  std::chrono::milliseconds stop{2'000};
};

}  // namespace zepmorl::daemon
