#pragma once
// A terminal type as a visitor's client names it, over telnet or SSH: only
// printable ASCII up to a sane length is believed, folded to lower case, as
// terminfo is asked only about plain names.

#include <optional>
#include <string>
#include <string_view>

namespace zepmorl::daemon {

inline std::optional<std::string> terminal_type_name(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string name;
  for (const char c : text) {
    if (c <= ' ' || c > '~') return std::nullopt;
    name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return name;
}

}  // namespace zepmorl::daemon
