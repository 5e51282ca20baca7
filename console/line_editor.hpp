#pragma once
// Edits one line of text at the screen's cursor, echoing it on the screen as it
// changes; the echo wraps onto the next rows and scrolls like any other write.
// Where the visitor's own terminal echoes, the line is written once, whole, at
// Enter (or Ctrl+C), where that terminal showed it. Pure: keys in, text and
// screen changes out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "console/key.hpp"
#include "console/screen.hpp"

namespace zepmorl {

class LineEditor {
 public:
  static constexpr std::size_t max_length = 255;

  enum class Outcome {
    editing,  // the key was taken
    refused,  // the key was not taken: ring the bell
    entered,  // Enter: the line is done and a line end written
    broken,   // Ctrl+C
  };

  enum class Echo {
    as_typed,  // every change drawn as it is made
    at_enter,  // nothing drawn until the line ends
  };

  // Starts an empty line at the screen's cursor.
  explicit LineEditor(Screen& screen, Echo echo = Echo::as_typed);

  Outcome feed(Key key);
  const std::string& text() const { return text_; }
  // Puts the screen's cursor just after the last character of the line.
  void move_to_end();

 private:
  void type(std::uint8_t ch);
  void erase(std::size_t at, std::size_t count);
  void redraw_from(std::size_t index, std::size_t blanks_after);
  void place_cursor();
  void place(long linear, bool at_end);
  // The whole line drawn, the cursor after it: what an echo at Enter shows.
  void draw_whole();

  Screen& screen_;
  std::string text_;
  std::size_t cursor_ = 0;     // index into text_
  long start_ = 0;             // the first character's cell, counted row by row from row 1, column 1
  bool start_pending_ = false; // the line starts at a row's end: its first character wraps
  bool insert_ = false;        // Ins toggles; overwriting is the default
  bool drawing_;               // false until the line ends, where the visitor's terminal echoes
};

// The one text item an entered line gives, or nullopt for a line to redo:
// leading blanks and tabs skipped; "..." gives what stands between the quotes;
// otherwise the text without its trailing blanks; a comma outside quotes or
// text after the closing quote is refused.
std::optional<std::string> text_item(std::string_view line);

}  // namespace zepmorl
