#pragma once
// The colour form of each visitor's terminal, chosen as the terminal program
// chooses its own, terminfo read once per terminal type for the whole daemon.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/waiter.hpp"
#include "terminal/colors.hpp"

namespace zepmorl::daemon {

class TerminalKinds {
 public:
  // Names past this many are looked up each time: a visitor inventing names cannot grow the cache.
  static constexpr std::size_t max_cached = 256;

  // No type (nullopt) gets the form every colour terminal shows; a COLORTERM
  // the visitor's client sent counts as the terminal program counts its own.
  // deep: where terminfo's reader runs (it takes a deep stack); none: on the caller's own.
  TerminalKind of(const std::optional<std::string>& term, const std::optional<std::string>& colorterm = std::nullopt,
                  Waiter* deep = nullptr);
  std::size_t cached() const;

 private:
  mutable std::mutex mutex_;  // terminfo's reader keeps global state
  std::map<std::string, TerminalKind, std::less<>> kinds_;
};

}  // namespace zepmorl::daemon
