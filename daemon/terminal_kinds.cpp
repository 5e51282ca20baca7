/*
 * Picks the form for a visitor's terminal from a map shared by the visits, looking a new terminal
 * up while the mutex is still held.
 */
#include "daemon/terminal_kinds.hpp"

#include "terminal/terminal_kind.hpp"

namespace zepmorl::daemon {

TerminalKind TerminalKinds::of(const std::optional<std::string>& term, const std::optional<std::string>& colorterm,
                              Waiter* deep) {
  if (!term) return terminal_kind(nullptr, nullptr);
  // The newline joins two values into one key, so "xterm" alone and "xterm" with "truecolor" are
  // two entries.
  const std::string key = *term + (colorterm ? "\n" + *colorterm : "");
  const std::lock_guard lock(mutex_);
  if (const auto found = kinds_.find(key); found != kinds_.end()) return found->second;
  TerminalKind kind;
  const auto look_up = [&] { kind = terminal_kind(term->c_str(), colorterm ? colorterm->c_str() : nullptr); };
  if (deep) deep->run_deep(look_up);
  else look_up();
  if (kinds_.size() < max_cached) kinds_.emplace(key, kind);
  return kind;
}

std::size_t TerminalKinds::cached() const {
  const std::lock_guard lock(mutex_);
  return kinds_.size();
}

}  // namespace zepmorl::daemon
