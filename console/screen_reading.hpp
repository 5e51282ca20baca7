#pragma once
// The screen as a screen reader takes it: the lines of text that appeared since
// the last look, each with its language, and the prompt the show waits at with
// the answer typed so far. Pure: no I/O; a device looks at every screen it shows.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "console/screen.hpp"

namespace zepmorl {

struct SpokenLine {
  std::string text;      // UTF-8
  std::string language;  // a BCP 47 tag
  friend bool operator==(const SpokenLine&, const SpokenLine&) = default;
};

struct PromptReading {
  std::string question;  // UTF-8, as on the screen before the answer
  std::string answer;    // UTF-8, exactly as typed so far
  int caret = 0;         // the cursor's place in the answer, in characters
  friend bool operator==(const PromptReading&, const PromptReading&) = default;
};

struct ScreenNews {
  std::vector<SpokenLine> lines;        // in row order
  std::optional<PromptReading> prompt;  // while the show waits for an answer
};

class ScreenReading {
 public:
  // What changed since the last look.
  ScreenNews look(const Screen& screen);
  // The device handed the console an Enter: the next visible cursor starts a new answer.
  void answer_entered() { answer_entered_ = true; }

 private:
  void follow_scrolls(const Screen& screen);

  std::array<std::string, Screen::rows> said_{};  // each row's text as last said
  std::optional<Position> field_;                 // where the answer starts
  int last_answer_row_ = 0;
  unsigned long scrolls_ = 0;
  bool answer_entered_ = false;
};

}  // namespace zepmorl
