#include "console/console.hpp"

#include "console/cp437.hpp"
#include "console/line_editor.hpp"
#include "console/time_text.hpp"

namespace zepmorl {

std::string Console::read_line(std::string_view prompt) {
  for (;;) {
    screen_.write_text(prompt);
    screen_.set_cursor_visible(true);
    LineEditor editor(screen_);
    for (LineEditor::Outcome outcome = LineEditor::Outcome::editing; outcome != LineEditor::Outcome::entered;) {
      outcome = editor.feed(wait_key());
      if (outcome == LineEditor::Outcome::refused) beep();
      if (outcome == LineEditor::Outcome::broken) {
        editor.move_to_end();
        stop_on_break();
      }
    }
    screen_.set_cursor_visible(false);
    if (auto item = text_item(editor.text())) return *item;
    screen_.write_line("Redo from start"_cp);
  }
}

void Console::stop_on_break() {
  screen_.set_cursor_visible(false);
  screen_.line_end();
  screen_.write_line("*Break*"_cp);
  screen_.write_text("Hit any key to return to system"_cp);
  wait_key();
  end_program(break_exit_status);
}

Key Console::wait_key() {
  if (keys_.empty()) {
    device_.present(screen_);
    device_.wait_for_key(keys_);
  }
  const Key key = keys_.front();
  keys_.pop_front();
  return key;
}

std::string Console::time_text() { return time_text_at(device_.time_of_day()); }

void Console::end_program(int status) {
  screen_.set_cursor_visible(true);
  device_.present(screen_);
  throw ProgramEnd{status};
}

void Console::wait_for(std::chrono::nanoseconds duration) {
  device_.present(screen_);
  const auto deadline = device_.now() + std::chrono::duration_cast<SteadyTime::duration>(duration);
  device_.sleep_until(deadline, keys_);
}

std::string to_upper(std::string_view text) {
  std::string upper(text);
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return upper;
}

}  // namespace zepmorl
