#pragma once
// The screen's text for the page's screen-reader transcript: each line once as
// it appears, with its language, and the prompt as the question and value of
// the page's typing field.

#include "console/screen_reading.hpp"

namespace zepmorl {

class SpokenScreen {
 public:
  void show(const Screen& screen);
  void answer_entered() { reading_.answer_entered(); }

 private:
  ScreenReading reading_;
  bool prompting_ = false;
};

}  // namespace zepmorl
