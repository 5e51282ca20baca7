#pragma once
// One prompt answered at the cursor: the prompt written and a line edited
// after it; a line that gives no text item is answered by "Redo from start"
// and the prompt again; Ctrl+C by *Break* and a notice, after which one more
// key ends the program. Pure: keys in, what the console must do out.

#include <optional>
#include <string>
#include <string_view>

#include "console/key.hpp"
#include "console/line_editor.hpp"
#include "console/screen.hpp"

namespace zepmorl {

class Prompt {
 public:
  enum class Step {
    editing,   // the key was taken
    refused,   // the key was not taken: ring the bell
    redo,      // the line gave no text item: the prompt stands again below
    answered,  // answer() holds the line's text item
    breaking,  // Ctrl+C: the notice stands; the next key ends the program
    ended,     // the key after a break: end the program with break_exit_status
  };

  // Writes the prompt and shows the cursor.
  Prompt(Screen& screen, std::string_view prompt, LineEditor::Echo echo = LineEditor::Echo::as_typed);

  Step feed(Key key);
  const std::string& answer() const { return answer_; }
  // The line being edited; none once answered or broken.
  const LineEditor* editor() const { return editing_ ? &*editor_ : nullptr; }

 private:
  void start_line();

  Screen& screen_;
  std::string prompt_;
  LineEditor::Echo echo_;
  std::optional<LineEditor> editor_;
  bool editing_ = false;
  bool broken_ = false;
  std::string answer_;
};

}  // namespace zepmorl
