// The prompt's rules on a bare screen: what each key makes of the line, and
// what the console is told to do.

#include "console/prompt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/screen_text.hpp"

namespace zepmorl {
namespace {

using Step = Prompt::Step;
using testing::row_of;

constexpr Key enter = Key::character(ascii::enter);
constexpr Key ctrl_c = Key::character(ascii::ctrl_c);
constexpr Key up = Key::special(scan::up);

// Goes byte by byte, so "\x01" gives one key with code 1. The cast keeps a byte from 0x80 up
// positive where char is signed.
std::vector<Key> keys(std::string_view text) {
  std::vector<Key> typed;
  for (char ch : text) typed.push_back(Key::character(static_cast<std::uint8_t>(ch)));
  return typed;
}

// Joins texts and single keys in the order given: typing("ok", enter) yields three keys, o, k and
// Enter.
template <typename... Parts>
std::vector<Key> typing(Parts... parts) {
  std::vector<Key> all;
  const auto add = [&](const auto& part) {
    // The choice has to be made at compile time: keys() takes no Key, so a plain if would not
    // compile for one.
    if constexpr (std::is_same_v<std::decay_t<decltype(part)>, Key>) all.push_back(part);
    else for (Key key : keys(part)) all.push_back(key);
  };
  (add(parts), ...);
  return all;
}

// Feeds each case to a new prompt one key at a time and compares the step given back for each. The
// redone line, for example, is typed as a , b Enter o k Enter: seven keys for seven steps.
TEST(Prompt, EachKeyToldAsAStepAndTheScreenAsItStands) {
  const struct Case {
    const char* name;
    std::vector<Key> typed;
    std::vector<Step> steps;
    std::string answer;
    // Rows left out of the list are not checked.
    std::vector<std::pair<int, std::string>> rows;
    bool cursor_visible;
  } cases[] = {
      {"an answer", typing("Jan", enter), {Step::editing, Step::editing, Step::editing, Step::answered}, "Jan",
       {{16, "Name: Jan"}, {17, ""}}, false},
      {"a line without one text item is redone below", typing("a,b", enter, "ok", enter),
       {Step::editing, Step::editing, Step::editing, Step::redo, Step::editing, Step::editing, Step::answered}, "ok",
       {{16, "Name: a,b"}, {17, "Redo from start"}, {18, "Name: ok"}}, false},
      {"a key the line cannot take is refused", typing("a", up, "\x01"), {Step::editing, Step::refused, Step::refused},
       "", {{16, "Name: a"}}, true},
      {"Ctrl+C breaks off, and the key after it ends", typing("ab", ctrl_c, "x", "y"),
       {Step::editing, Step::editing, Step::breaking, Step::ended, Step::ended}, "",
       {{16, "Name: ab"}, {17, "*Break*"}, {18, "Hit any key to return to system"}}, false},
      {"Ctrl+C on a redone line", typing(",", enter, ctrl_c),
       {Step::editing, Step::redo, Step::breaking}, "",
       {{16, "Name: ,"}, {17, "Redo from start"}, {18, "Name:"}, {19, "*Break*"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen;
    // The prompt starts where the cursor stands, so the cases count their rows from 16, and a
    // redone line lands two rows further down, on 18.
    screen.move_cursor(16, 1);
    Prompt prompt(screen, "Name: ");
    EXPECT_TRUE(screen.cursor_visible());
    ASSERT_NE(prompt.editor(), nullptr);
    std::vector<Step> steps;
    for (Key key : c.typed) steps.push_back(prompt.feed(key));
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(prompt.answer(), c.answer);
    for (const auto& [row, text] : c.rows) EXPECT_EQ(row_of(screen, row), text) << "row " << row;
    EXPECT_EQ(screen.cursor_visible(), c.cursor_visible);
    // An editor is there only while the line can still take keys; after answered, breaking or
    // ended the pointer must be null.
    const Step last = c.steps.back();
    const bool still_editing = last == Step::editing || last == Step::refused || last == Step::redo;
    EXPECT_EQ(prompt.editor() != nullptr, still_editing);
  }
}

}  // namespace
}  // namespace zepmorl
