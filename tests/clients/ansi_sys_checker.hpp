#pragma once
// What a PC's ANSI.SYS makes of a byte stream, as far as it matters to the
// show: which bytes it would take for something it does not know (a sequence
// outside its set, a control byte that a terminal program acts on), where its
// cursor goes when it wraps at once past the last column, and how often its
// screen scrolls. It knows no private modes, so autowrap is always on.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "console/screen.hpp"

namespace zepmorl::testing {

class AnsiSysChecker {
 public:
  // ascii_only: a terminal of unknown character set, which may take only 0x20-0x7E.
  AnsiSysChecker(int rows, int columns, bool ascii_only = false)
      : rows_(rows), columns_(columns), ascii_only_(ascii_only) {}

  void feed(std::string_view bytes) {
    for (const char ch : bytes) take(static_cast<unsigned char>(ch));
  }

  // What it would not have understood, the first few.
  const std::vector<std::string>& faults() const { return faults_; }
  int scrolls() const { return scrolls_; }
  Position cursor() const { return {row_, column_}; }

 private:
  void fault(std::string what) {
    if (faults_.size() < 8) faults_.push_back(std::move(what));
  }

  void take(unsigned char c) {
    if (in_sequence_) {
      sequence_ += static_cast<char>(c);
      if (c >= 0x40 && c <= 0x7E) {
        in_sequence_ = false;
        act(sequence_);
      } else if (!((c >= '0' && c <= '9') || c == ';')) {
        in_sequence_ = false;
        fault("a parameter byte ANSI.SYS does not know in ESC[" + sequence_);
      }
      return;
    }
    if (escaped_) {
      escaped_ = false;
      if (c == '[') {
        in_sequence_ = true;
        sequence_.clear();
      } else {
        fault("ESC " + std::string(1, static_cast<char>(c)) + ": not a CSI");
      }
      return;
    }
    if (c == 0x1B) {
      escaped_ = true;
    } else if (c == '\r') {
      column_ = 1;
    } else if (c == '\n') {
      down();
    } else if (c == '\a') {
    } else if (c < 0x20 || c == 0x7F || c == 0xFF || (ascii_only_ && c >= 0x80)) {
      fault("byte " + std::to_string(c) + " sent as a glyph");
    } else if (++column_ > columns_) {
      column_ = 1;
      down();
    }
  }

  void down() {
    if (++row_ > rows_) {
      row_ = rows_;
      ++scrolls_;
    }
  }

  static std::vector<int> numbers(std::string_view params) {
    std::vector<int> out;
    int n = 0;
    bool any = false;
    for (const char ch : params) {
      if (ch == ';') {
        out.push_back(any ? n : 0);
        n = 0, any = false;
      } else {
        n = n * 10 + (ch - '0'), any = true;
      }
    }
    out.push_back(any ? n : 0);
    return out;
  }

  void act(const std::string& sequence) {
    const char final = sequence.back();
    const std::string params = sequence.substr(0, sequence.size() - 1);
    const std::vector<int> n = numbers(params);
    const int first = n[0] == 0 ? 1 : n[0];
    switch (final) {
      case 'H':
        if (n.size() > 2) fault("ESC[" + sequence);
        row_ = std::min(first, rows_);
        column_ = std::min(n.size() > 1 && n[1] > 0 ? n[1] : 1, columns_);
        return;
      case 'A': row_ = std::max(1, row_ - first); return;
      case 'B': row_ = std::min(rows_, row_ + first); return;
      case 'C': column_ = std::min(columns_, column_ + first); return;
      case 'D': column_ = std::max(1, column_ - first); return;
      case 'J':
        // ANSI.SYS clears the whole screen only, and homes the cursor.
        if (params != "2") fault("ESC[" + sequence);
        row_ = column_ = 1;
        return;
      case 'K':
        if (!params.empty() && params != "0") fault("ESC[" + sequence);
        return;
      case 'm':
        for (const int p : n)
          if (!(p == 0 || p == 1 || p == 5 || p == 7 || (p >= 30 && p <= 37) || (p >= 40 && p <= 47)))
            fault("SGR " + std::to_string(p) + " in ESC[" + sequence);
        return;
      default: fault("ESC[" + sequence);
    }
  }

  int rows_, columns_;
  bool ascii_only_;
  int row_ = 1, column_ = 1;
  int scrolls_ = 0;
  bool escaped_ = false, in_sequence_ = false;
  std::string sequence_;
  std::vector<std::string> faults_;
};

}  // namespace zepmorl::testing
