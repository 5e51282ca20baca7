#pragma once
// Code page 437: the one table between the console's single-byte cells and
// Unicode, and the compile-time literal that turns scene texts written as they
// look (UTF-8) into code page 437 bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zepmorl::cp437 {

// What each of the 256 bytes looks like. 0x00 shows as a blank.
extern const std::array<char32_t, 256> to_unicode_table;

namespace detail {
// A copy of the table for constant evaluation; the runtime table above is
// checked against it in the tests.
inline constexpr std::array<char32_t, 256> table = {
    U' ', U'☺', U'☻', U'♥', U'♦', U'♣', U'♠', U'•', U'◘', U'○', U'◙', U'♂', U'♀', U'♪', U'♫', U'☼',
    U'►', U'◄', U'↕', U'‼', U'¶', U'§', U'▬', U'↨', U'↑', U'↓', U'→', U'←', U'∟', U'↔', U'▲', U'▼',
    U' ', U'!', U'"', U'#', U'$', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    U'@', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W', U'X', U'Y', U'Z', U'[', U'\\', U']', U'^', U'_',
    U'`', U'a', U'b', U'c', U'd', U'e', U'f', U'g', U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w', U'x', U'y', U'z', U'{', U'|', U'}', U'~', U'⌂',
    U'Ç', U'ü', U'é', U'â', U'ä', U'à', U'å', U'ç', U'ê', U'ë', U'è', U'ï', U'î', U'ì', U'Ä', U'Å',
    U'É', U'æ', U'Æ', U'ô', U'ö', U'ò', U'û', U'ù', U'ÿ', U'Ö', U'Ü', U'¢', U'£', U'¥', U'₧', U'ƒ',
    U'á', U'í', U'ó', U'ú', U'ñ', U'Ñ', U'ª', U'º', U'¿', U'⌐', U'¬', U'½', U'¼', U'¡', U'«', U'»',
    U'░', U'▒', U'▓', U'│', U'┤', U'╡', U'╢', U'╖', U'╕', U'╣', U'║', U'╗', U'╝', U'╜', U'╛', U'┐',
    U'└', U'┴', U'┬', U'├', U'─', U'┼', U'╞', U'╟', U'╚', U'╔', U'╩', U'╦', U'╠', U'═', U'╬', U'╧',
    U'╨', U'╤', U'╥', U'╙', U'╘', U'╒', U'╓', U'╫', U'╪', U'┘', U'┌', U'█', U'▄', U'▌', U'▐', U'▀',
    U'α', U'ß', U'Γ', U'π', U'Σ', U'σ', U'µ', U'τ', U'Φ', U'Θ', U'Ω', U'δ', U'∞', U'φ', U'ε', U'∩',
    U'≡', U'±', U'≥', U'≤', U'⌠', U'⌡', U'÷', U'≈', U'°', U'∙', U'·', U'√', U'ⁿ', U'²', U'■', U'\u00A0',
};

constexpr std::optional<std::uint8_t> from_unicode(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return static_cast<std::uint8_t>(c);
  // Look-alikes people type for the Greek letters of the table.
  if (c == U'β') return 0xE1;
  if (c == U'μ') return 0xE6;
  if (c == U'Ω') return 0xEA;
  for (std::size_t i = 1; i < table.size(); ++i)
    if (table[i] == c) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

// Decodes one UTF-8 sequence starting at s[i]; advances i. Gives nullopt for
// a malformed sequence (and advances past its first byte).
constexpr std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i++]);
  if (lead < 0x80) return lead;
  int extra = lead >= 0xF0 && lead < 0xF5 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : -1;
  if (lead >= 0xF5 || extra < 0) return std::nullopt;
  char32_t c = lead & (0x3F >> extra);
  const std::size_t start = i;
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      i = start;
      return std::nullopt;
    }
    c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  const bool overlong = (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

template <std::size_t N>
struct Utf8 {
  char bytes[N]{};
  consteval Utf8(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) bytes[i] = s[i];
  }
  constexpr std::string_view view() const { return {bytes, N - 1}; }
};

constexpr std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n)
    if (!next_code_point(s, i)) throw "text is not valid UTF-8";
  return n;
}

template <std::size_t N>
struct Text {
  std::array<char, N> bytes{};
  constexpr operator std::string_view() const { return {bytes.data(), N}; }
  constexpr std::string_view view() const { return *this; }
  operator std::string() const { return std::string(view()); }
};
}  // namespace detail

// Unicode for a code page 437 byte.
inline char32_t to_unicode(std::uint8_t b) { return to_unicode_table[b]; }

// The byte for a Unicode character, if code page 437 has it.
constexpr std::optional<std::uint8_t> from_unicode(char32_t c) { return detail::from_unicode(c); }

// UTF-8 of a character of the Basic Multilingual Plane, appended to out.
void append_utf8_of(char32_t c, std::string& out);

// UTF-8 of one code page 437 byte, appended to out.
inline void append_utf8(std::uint8_t b, std::string& out) { append_utf8_of(to_unicode(b), out); }

// The byte a PC ANSI terminal is sent for a glyph. Bytes below 0x20 and 0x7F
// are glyphs on the PC's screen but controls on the wire (and to a terminal
// program or a telnet client on the way), so they go as the nearest glyph that
// is safe to send: an arrow as its ASCII head, a smiley as a letter with dots.
std::uint8_t wire_byte(std::uint8_t b);

// The nearest ASCII look-alike of a glyph, for a terminal whose character set
// nobody told: box lines as + - | =, letters without their accents, blocks as #.
char ascii_look_alike(std::uint8_t b);

// UTF-8 for a whole code page 437 text (for tests and messages).
std::string to_utf8(std::string_view cp437_text);

}  // namespace zepmorl::cp437

namespace zepmorl {
// "╔═╗"_cp: a scene literal as it looks in the source, as code page 437 bytes.
// A character that code page 437 lacks stops the build.
template <cp437::detail::Utf8 S>
consteval auto operator""_cp() {
  constexpr std::size_t n = cp437::detail::code_points(S.view());
  cp437::detail::Text<n> out;
  const std::string_view s = S.view();
  std::size_t i = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const auto b = cp437::detail::from_unicode(*cp437::detail::next_code_point(s, i));
    if (!b) throw "character has no code page 437 form";
    out.bytes[k] = static_cast<char>(*b);
  }
  return out;
}
}  // namespace zepmorl
