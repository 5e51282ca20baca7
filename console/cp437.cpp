#include "console/cp437.hpp"

namespace zepmorl::cp437 {

const std::array<char32_t, 256> to_unicode_table = detail::table;

void append_utf8_of(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_utf8(std::string_view cp437_text) {
  std::string out;
  for (char ch : cp437_text) append_utf8(static_cast<std::uint8_t>(ch), out);
  return out;
}

}  // namespace zepmorl::cp437
