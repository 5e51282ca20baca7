#include "console/key_names.hpp"

namespace zepmorl {

std::optional<Key> key_for(std::string_view name, KeyModifiers modifiers) {
  if (name == "Cancel" || (modifiers.ctrl && name == "Pause")) return break_key;
  // Ctrl+letter is the control character, Ctrl+C among them Break. Ctrl+Alt is
  // left alone: on many layouts it is AltGr, which types text.
  if (modifiers.ctrl && !modifiers.alt && name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return Key::character(static_cast<std::uint8_t>(c - 'a' + 1));
    if (c >= 'A' && c <= 'Z') return Key::character(static_cast<std::uint8_t>(c - 'A' + 1));
    // A NUL typed, as a PC's keyboard gives it.
    if (c == '@' || c == ' ' || c == '2') return Key::special(scan::ctrl_at);
    return std::nullopt;
  }
  const std::optional<Key> key = find_named_key(name);
  // With Alt these belong to the desktop (Alt+Tab) or the window (Alt+Enter).
  if (key && !key->is_special() && modifiers.alt) return std::nullopt;
  return key;
}

}  // namespace zepmorl
