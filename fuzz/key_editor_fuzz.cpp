// Bytes as a terminal may send them, through the key decoder into the
// prompts on a screen, line after line as the show's prompts take them, with
// their redo and break rules. Nothing may
// crash; the answer never holds more than 255 characters; the cursor stays on
// the screen; the screen shows the answer as it stands.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "console/key_decoder.hpp"
#include "console/line_editor.hpp"
#include "console/prompt.hpp"
#include "console/screen.hpp"

namespace {

using namespace zepmorl;

constexpr std::string_view prompt = "ZEPMORL.CFG is Damaged! Please Enter Your Callsign: ";

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

class Prompts {
 public:
  Prompts() {
    screen_.set_mode(9);
    screen_.set_colors(14, 0);
    screen_.move_cursor(16, 1);
    start_prompt();
  }

  // As the show's two prompts take keys; after both, or after a break, they start over.
  void take(Key key) {
    if (key.is_special() && key.scan == 0) broken("a special key without a scan code");
    switch (prompt_->feed(key)) {
      case Prompt::Step::answered:
        if (prompt_->answer().size() > LineEditor::max_length) broken("the answer holds more than 255 characters");
        if (++answers_ == 2) screen_.move_cursor(16, 1), answers_ = 0;
        start_prompt();
        return;
      case Prompt::Step::redo:
        line_started();
        return;
      case Prompt::Step::breaking:
        return;
      case Prompt::Step::ended:
        screen_.line_end();
        start_prompt();
        return;
      case Prompt::Step::editing:
      case Prompt::Step::refused:
        check();
        return;
    }
  }

 private:
  void start_prompt() {
    prompt_.emplace(screen_, prompt);
    line_started();
  }

  // The prompt has just been written: the line starts at the cursor.
  void line_started() {
    start_ = linear(screen_.cursor());
    scrolls_ = screen_.scrolls();
    check();
  }

  static long linear(Position at) { return (at.row - 1) * long{Screen::columns} + (at.column - 1); }

  void check() const {
    if (!prompt_->editor()) broken("no line is edited after a key the line took");
    const std::string& text = prompt_->editor()->text();
    if (text.size() > LineEditor::max_length) broken("the answer holds more than 255 characters");
    const Position at = screen_.cursor();
    if (at.row < 1 || at.row > Screen::rows || at.column < 1 || at.column > Screen::columns + 1)
      broken("the cursor left the screen");
    // The line moves up with every scroll since it started.
    const long first = start_ - static_cast<long>(screen_.scrolls() - scrolls_) * Screen::columns;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const long cell = first + static_cast<long>(i);
      if (cell < 0) broken("the answer scrolled off the top");
      if (cell >= long{Screen::text_view_rows} * Screen::columns) broken("the answer runs below the text view");
      const int row = static_cast<int>(cell / Screen::columns) + 1, column = static_cast<int>(cell % Screen::columns) + 1;
      if (screen_.at(row, column).glyph != static_cast<std::uint8_t>(text[i])) broken("the screen does not show the answer");
    }
  }

  Screen screen_;
  std::optional<Prompt> prompt_;
  long start_ = 0;
  unsigned long scrolls_ = 0;
  int answers_ = 0;
};

// slow: each byte typed on its own, the escape timeout passing after it.
void play(const std::uint8_t* data, std::size_t size, bool slow) {
  KeyDecoder decoder;
  Prompts prompts;
  KeyQueue keys;
  for (std::size_t i = 0; i < size; ++i) {
    decoder.feed(data[i], keys);
    if (slow) decoder.elapsed(KeyDecoder::escape_timeout, keys);
    for (; !keys.empty(); keys.pop_front()) prompts.take(keys.front());
  }
  decoder.elapsed(KeyDecoder::escape_timeout, keys);
  if (decoder.pending()) broken("bytes still held after the escape timeout");
  for (; !keys.empty(); keys.pop_front()) prompts.take(keys.front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  play(data, size, false);
  play(data, size, true);
  return 0;
}
