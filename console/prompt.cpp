/*
 * Passes each key to a line editor and turns its outcome into a step: a line without a text item
 * starts a fresh editor after a new prompt, while an answer or a break is final.
 */
#include "console/prompt.hpp"

#include "console/cp437.hpp"

namespace zepmorl {

Prompt::Prompt(Screen& screen, std::string_view prompt, LineEditor::Echo echo)
    : screen_(screen), prompt_(prompt), echo_(echo) {
  start_line();
}

void Prompt::start_line() {
  screen_.write_text(prompt_);
  screen_.set_cursor_visible(true);
  // The editor takes its start from the cursor, so the prompt must be written first.
  editor_.emplace(screen_, echo_);
  editing_ = true;
}

Prompt::Step Prompt::feed(Key key) {
  if (broken_) return Step::ended;
  if (!editing_) return Step::answered;
  switch (editor_->feed(key)) {
    case LineEditor::Outcome::editing:
      return Step::editing;
    case LineEditor::Outcome::refused:
      return Step::refused;
    case LineEditor::Outcome::broken:
      // With the cursor left mid-line, the notice could overwrite the later rows of a wrapped
      // line.
      editor_->move_to_end();
      editing_ = false;
      broken_ = true;
      screen_.set_cursor_visible(false);
      screen_.line_end();
      screen_.write_line("*Break*"_cp);
      screen_.write_text("Hit any key to return to system"_cp);
      return Step::breaking;
    case LineEditor::Outcome::entered:
      break;
  }
  screen_.set_cursor_visible(false);
  if (auto item = text_item(editor_->text())) {
    answer_ = std::move(*item);
    editing_ = false;
    return Step::answered;
  }
  screen_.write_line("Redo from start"_cp);
  start_line();
  return Step::redo;
}

}  // namespace zepmorl
