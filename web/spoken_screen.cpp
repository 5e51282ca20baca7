/*
 * Sends the page what ScreenReading finds in each new screen: lines to speak first, then the state
 * of the prompt's typing field.
 */
#include "web/spoken_screen.hpp"

#include <emscripten.h>

EM_JS(void, zepmorl_say, (const char* text, const char* language), {
  zepmorlPage.say(UTF8ToString(text), UTF8ToString(language));
});
EM_JS(void, zepmorl_prompt, (const char* question, const char* answer, int caret), {
  zepmorlPage.prompt(UTF8ToString(question), UTF8ToString(answer), caret);
});
EM_JS(void, zepmorl_prompt_over, (), { zepmorlPage.prompt(null, "", 0); });

namespace zepmorl {

void SpokenScreen::show(const Screen& screen) {
  const ScreenNews news = reading_.look(screen);
  for (const SpokenLine& line : news.lines) zepmorl_say(line.text.c_str(), line.language.c_str());
  if (news.prompt) {
    zepmorl_prompt(news.prompt->question.c_str(), news.prompt->answer.c_str(), news.prompt->caret);
  } else if (prompting_) {
    zepmorl_prompt_over();
  }
  // Remembered so that the end of a prompt is reported once, on the first screen without one.
  prompting_ = news.prompt.has_value();
}

}  // namespace zepmorl
