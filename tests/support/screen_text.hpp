#pragma once
// Reading a screen back as a person sees it: rows as UTF-8, trailing blanks dropped.

#include <ostream>
#include <string>

#include "console/cp437.hpp"
#include "console/screen.hpp"

namespace zepmorl {
// For gtest's messages: a cursor position as it reads.
inline void PrintTo(const Position& at, std::ostream* out) { *out << "row " << at.row << ", column " << at.column; }
}  // namespace zepmorl

namespace zepmorl::testing {

inline std::string row_of(const Screen& screen, int row) {
  std::string text = cp437::to_utf8(screen.row_text(row));
  const auto end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

inline std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

}  // namespace zepmorl::testing
