#pragma once
// The console's keys by name: one table for every device. The names are those a
// web page's keyboard events give (KeyboardEvent.key); the terminal's decoder
// and the window map their own codes to these names.

#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "console/key.hpp"

namespace zepmorl {

struct NamedKey {
  std::string_view name;
  Key key;
};

// The keys that type no character of their own. Enter, Backspace, Tab and
// Escape come as their ASCII characters, the others as their PC scan codes.
inline constexpr std::array<NamedKey, 26> named_keys = {{
    {"Enter", Key::character(ascii::enter)},
    {"Backspace", Key::character(ascii::backspace)},
    {"Tab", Key::character(ascii::tab)},
    {"Escape", Key::character(ascii::esc)},
    {"ArrowUp", Key::special(scan::up)},
    {"ArrowDown", Key::special(scan::down)},
    {"ArrowLeft", Key::special(scan::left)},
    {"ArrowRight", Key::special(scan::right)},
    {"Home", Key::special(scan::home)},
    {"End", Key::special(scan::end)},
    {"PageUp", Key::special(scan::page_up)},
    {"PageDown", Key::special(scan::page_down)},
    {"Insert", Key::special(scan::insert)},
    {"Delete", Key::special(scan::del)},
    {"F1", Key::special(scan::f1)},
    {"F2", Key::special(scan::f1 + 1)},
    {"F3", Key::special(scan::f1 + 2)},
    {"F4", Key::special(scan::f1 + 3)},
    {"F5", Key::special(scan::f1 + 4)},
    {"F6", Key::special(scan::f1 + 5)},
    {"F7", Key::special(scan::f1 + 6)},
    {"F8", Key::special(scan::f1 + 7)},
    {"F9", Key::special(scan::f1 + 8)},
    {"F10", Key::special(scan::f1 + 9)},
    {"F11", Key::special(scan::f11)},
    {"F12", Key::special(scan::f12)},
}};

constexpr std::optional<Key> find_named_key(std::string_view name) {
  for (const NamedKey& named : named_keys)
    if (named.name == name) return named.key;
  return std::nullopt;
}

// For a name fixed in the code: used in a constant, a name the table lacks does not compile.
constexpr Key named_key(std::string_view name) {
  const std::optional<Key> key = find_named_key(name);
  if (!key) throw std::invalid_argument("no key of that name");
  return *key;
}

// F1 to F12, by number.
constexpr Key function_key(int n) {
  if (n < 1 || n > 12) throw std::invalid_argument("no function key of that number");
  return named_keys[static_cast<std::size_t>(n - 1) + 14].key;
}
static_assert(function_key(1) == named_key("F1") && function_key(10) == named_key("F10") &&
              function_key(12) == named_key("F12"));

struct KeyModifiers {
  bool ctrl = false;
  bool alt = false;
};

// Break, as a terminal in raw mode hands it over: the byte Ctrl+C types.
inline constexpr Key break_key = Key::character(ascii::ctrl_c);

// The console's key for a press, by its name ("ArrowUp", or the character a
// printable key types, "c"), with these modifiers held. Nullopt when the press
// only types text, which comes to the console as text, or means nothing to it.
std::optional<Key> key_for(std::string_view name, KeyModifiers modifiers);

}  // namespace zepmorl
