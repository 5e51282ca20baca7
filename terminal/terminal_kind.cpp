#include "terminal/terminal_kind.hpp"

#include <curses.h>
#include <strings.h>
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

// A type that says nothing of the terminal: a telnet client that sent none,
// an SSH session without a pty's type, a daemon's placeholder.
bool says_nothing(const char* term) {
  if (!term) return true;
  for (const char* placeholder : {"", "unknown", "dumb", "network"})
    if (std::strcmp(term, placeholder) == 0) return true;
  return false;
}

// The PC's own terminals and the programs that play one: terminfo's entries
// whose line drawing is code page 437's bytes (ansi, pcansi*, ansi.sys* and
// nansi.sys*, with their monochrome forms), and the names BBS clients and a
// console telnet send, in capitals as often as not ("ANSI", "ANSI-BBS").
// Not ansi-nt, cons25/ansi80x25, scoansi or the generic X3.64 entries: their
// character sets are not the PC's.
bool names_pc_ansi(const char* term) {
  static constexpr const char* names[] = {
      "ansi",       "ansi-m",      "ansi-mono",  "ansi-bbs",   "pcansi",     "pcansi-m",    "pcansi-mono",
      "pcansi-25",  "pcansi25",    "pcansi-25-m", "pcansi25m", "pcansi-33",  "pcansi33",    "pcansi-33-m",
      "pcansi33m",  "pcansi-43",   "pcansi43",   "pcansi-43-m", "ansi.sys",  "ansi.sys-old", "ansi.sysk",
      "ansisysk",   "nansi.sys",   "nansisys",   "nansi.sysk", "nansisysk",  "syncterm",
  };
  for (const char* name : names)
    if (strcasecmp(term, name) == 0) return true;
  return false;
}

bool says_24_bit(const char* colorterm) {
  return colorterm && (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0);
}

}  // namespace

TerminalKind terminal_kind(const char* term, const char* colorterm) {
  // Of an unknown terminal only what the PC's terminals and xterm's kin share
  // is sure to show: ASCII, eight colours, ANSI.SYS's sequences, no erase in colour.
  if (says_nothing(term)) return {ColorForm::ansi8, false, GlyphForm::ascii, true};
  // Erasing in colour, wrapping at the last column and code page 437 are the
  // PC's own; ANSI.SYS knows no more than eight colours, bold brightening the
  // foreground.
  if (names_pc_ansi(term)) return {ColorForm::ansi8, true, GlyphForm::cp437, true};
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
  // mlterm names itself by an entry of eight colours that it long outgrew (its
  // 256-colour entry describes the same program), and its bold does not
  // brighten, so eight colours would lose the bright ones. Its 24-bit colour
  // lands on its 256-colour palette anyway.
  if (std::strcmp(term, "mlterm") == 0) kind.colors = ColorForm::xterm256;
  return kind;
}

TerminalKind terminal_kind_of_environment() { return terminal_kind(std::getenv("TERM"), std::getenv("COLORTERM")); }

}  // namespace zepmorl
