#pragma once
// An asciicast version 2 recording read back: its header line as text and its
// output events with their bytes unescaped from JSON.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console/cp437.hpp"

namespace zepmorl::testing {

struct CastEvent {
  double seconds = 0;
  std::string bytes;
  friend bool operator==(const CastEvent&, const CastEvent&) = default;
};

struct Cast {
  std::string header;
  std::vector<CastEvent> events;
};

// A JSON string starting at text[i] (its opening quote); i ends past the closing one.
inline std::optional<std::string> json_string(const std::string& text, std::size_t& i) {
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  std::string out;
  for (++i; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '"') {
      ++i;
      return out;
    }
    if (static_cast<unsigned char>(ch) < 0x20) return std::nullopt;
    if (ch != '\\') {
      out += ch;
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (i + 4 >= text.size()) return std::nullopt;
        const std::string hex = text.substr(i + 1, 4);
        char* end = nullptr;
        const unsigned long c = std::strtoul(hex.c_str(), &end, 16);
        if (end != hex.c_str() + 4) return std::nullopt;
        cp437::append_utf8_of(static_cast<char32_t>(c), out);
        i += 4;
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Gives nullopt, with the line in why, when a line is no output event.
inline std::optional<Cast> read_cast(const std::string& text, std::string* why = nullptr) {
  std::istringstream lines(text);
  Cast cast;
  if (!std::getline(lines, cast.header)) return std::nullopt;
  for (std::string line; std::getline(lines, line);) {
    const auto fail = [&]() -> std::optional<Cast> {
      if (why) *why = line;
      return std::nullopt;
    };
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') return fail();
    char* end = nullptr;
    CastEvent event;
    event.seconds = std::strtod(line.c_str() + 1, &end);
    std::size_t i = static_cast<std::size_t>(end - line.c_str());
    if (line.compare(i, 7, ", \"o\", ") != 0) return fail();
    i += 7;
    const auto bytes = json_string(line, i);
    if (!bytes || i + 1 != line.size()) return fail();
    event.bytes = *bytes;
    cast.events.push_back(std::move(event));
  }
  return cast;
}

}  // namespace zepmorl::testing
