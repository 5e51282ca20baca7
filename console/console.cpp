/*
 * Runs the keyboard and the waits against one device, with the screen model between them. Changes
 * to the screen stay in the model until a wait or the end of the program presents it. Keys the
 * device brings go into one queue, which line input and single key reads both empty from the
 * front.
 */
#include "console/console.hpp"

#include "console/prompt.hpp"
#include "console/time_text.hpp"

namespace zepmorl {

std::string Console::read_line(std::string_view prompt_text) {
  Prompt prompt(screen_, prompt_text,
                device_.typed_input() == TypedInput::lines ? LineEditor::Echo::at_enter : LineEditor::Echo::as_typed);
  for (;;) {
    switch (prompt.feed(wait_key())) {
      case Prompt::Step::refused:
        beep();
        break;
      case Prompt::Step::answered:
        return prompt.answer();
      case Prompt::Step::ended:
        // Throws, so control does not run on into the default case.
        end_program(break_exit_status);
      default:
        break;
    }
  }
}

Key Console::wait_key() {
  // Keys already queued are taken without presenting the screen, so a pasted line is not redrawn
  // for each character.
  if (keys_.empty()) {
    show();
    device_.wait_for_key(keys_);
    note_keys_came(0);
  }
  const Key key = keys_.front();
  keys_.pop_front();
  return key;
}

std::string Console::time_text() { return time_text_at(device_.time_of_day()); }

void Console::end_program(int status) {
  screen_.set_cursor_visible(true);
  show();
  throw ProgramEnd{status};
}

void Console::show() {
  device_.present(screen_);
  screen_.mark_shown();
}

void Console::wait_for(std::chrono::nanoseconds duration) {
  // Presented before the clock is read, so the time spent drawing does not shorten the pause.
  show();
  const auto deadline = device_.now() + std::chrono::duration_cast<SteadyTime::duration>(duration);
  const std::size_t queued = keys_.size();
  device_.sleep_until(deadline, keys_);
  note_keys_came(queued);
}

void Console::note_keys_came(std::size_t queued_before) {
  // Comparing sizes is enough, as the device adds keys during a wait and takes none.
  if (keys_.size() != queued_before && device_.typed_input() == TypedInput::lines) screen_.mark_written_over();
}

std::string to_upper(std::string_view text) {
  std::string upper(text);
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return upper;
}

}  // namespace zepmorl
