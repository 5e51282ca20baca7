#include "terminal/terminal_kind.hpp"

#include <curses.h>
#include <term.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zepmorl {
namespace {

// A terminal type reaches us from a visitor's client too: only a plain name is looked up.
bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '+'))
      return false;
  return true;
}

struct Entry {
  bool found = false;
  int colors = 0;
  bool direct = false;  // RGB or Tc
  bool bce = false;
};

Entry read_entry(const char* term) {
  Entry entry;
  if (!term || !plain_name(term)) return entry;
  TERMINAL* before = cur_term;
  int error = 0;
  // The descriptor is only for a size query, which nothing here uses.
  if (setupterm(term, -1, &error) != OK) {
    set_curterm(before);
    return entry;
  }
  entry.found = true;
  entry.colors = tigetnum("colors");
  // RGB may be a flag, a number or a string; Tc is a flag.
  const auto is_set = [](const char* name) {
    if (tigetflag(name) > 0 || tigetnum(name) > 0) return true;
    const char* text = tigetstr(name);
    return text != nullptr && text != reinterpret_cast<char*>(-1);
  };
  entry.direct = is_set("RGB") || is_set("Tc");
  entry.bce = tigetflag("bce") > 0;
  del_curterm(set_curterm(before));
  return entry;
}

bool says_24_bit(const char* colorterm) {
  return colorterm && (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0);
}

}  // namespace

TerminalKind terminal_kind(const char* term, const char* colorterm) {
  const Entry entry = read_entry(term);
  if (!entry.found) return {ColorForm::ansi8, false};
  TerminalKind kind{ColorForm::ansi8, entry.bce};
  // COLORTERM survives into a multiplexer that draws fewer colours than the
  // terminal around it; an entry that says so is believed over it.
  if (entry.direct || (says_24_bit(colorterm) && entry.colors >= 256))
    kind.colors = ColorForm::rgb;
  else if (entry.colors >= 256)
    kind.colors = ColorForm::xterm256;
  else if (entry.colors >= 16)
    kind.colors = ColorForm::ansi16;
  return kind;
}

TerminalKind terminal_kind_of_environment() { return terminal_kind(std::getenv("TERM"), std::getenv("COLORTERM")); }

}  // namespace zepmorl
