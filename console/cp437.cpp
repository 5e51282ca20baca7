/*
 * Converts code page 437 bytes for output in three forms: UTF-8 through the Unicode table, single
 * bytes free of control codes, and plain ASCII. The ASCII form starts from the control-free byte,
 * so its own table needs entries for the upper half only.
 */
#include "console/cp437.hpp"

#include <array>
#include <string_view>

namespace zepmorl::cp437 {

const std::array<char32_t, 256> to_unicode_table = detail::table;

void append_utf8_of(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Three bytes reach up to U+FFFF, the limit here: U+2554 becomes E2 95 94.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// 0x00-0x1F, then 0x7F.
constexpr std::array<std::uint8_t, 33> safe_for_controls = {
    ' ',  0x94, 0x99, 'v', 0xFE, '*', '*', 0xF9, 0xDB, 'o', 0xDB, 0xE5, '+', 0x9F, 0x9F, '*',
    '>',  '<',  0xB3, '!', 'P',  'S', 0xDC, 0xB3, '^', 'v', '>', '<', 0xC0, 0xC4, '^', 'v', '^'};

// 0x80-0xFF.
constexpr std::string_view ascii_of_upper_half =
    "CueaaaaceeeiiiAAEaAooouuyOUcLYPfaiounNao?--%%!<>:%#|++++++|+++++"
    "++++-++++++++=+++++++++++++#####aBGnEoutOOOd8oen=+><||/~o..vn2# ";
static_assert(ascii_of_upper_half.size() == 128);

}  // namespace

std::uint8_t wire_byte(std::uint8_t b) {
  if (b < 0x20) return safe_for_controls[b];
  if (b == 0x7F) return safe_for_controls[32];
  // A blank; as a byte it would be telnet's IAC.
  if (b == 0xFF) return ' ';
  return b;
}

char ascii_look_alike(std::uint8_t b) {
  const std::uint8_t safe = wire_byte(b);
  if (safe < 0x80) return static_cast<char>(safe);
  // The index runs from 0 to 127: 0x01 first becomes 0x94, which gives index 20.
  return ascii_of_upper_half[safe - 0x80];
}

std::string to_utf8(std::string_view cp437_text) {
  std::string out;
  for (char ch : cp437_text) append_utf8(static_cast<std::uint8_t>(ch), out);
  return out;
}

}  // namespace zepmorl::cp437
