#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/console.hpp"
#include "console/cp437.hpp"
#include "console/line_editor.hpp"
#include "console/screen_reading.hpp"
#include "harness/recording_device.hpp"
#include "show/show.hpp"

namespace zepmorl {
namespace {

// The show played on the recording device, one chunk of keys at each wait for
// keys; then every screen it presented is read in order as the page's screen
// reader reads it, told of each Enter where the show took it.
struct ReadShow {
  explicit ReadShow(std::vector<KeyQueue> chunks)
      : device(typing_of(std::move(chunks)), std::chrono::hours(12) + std::chrono::minutes(34)) {}

  // Call once, after the show has been played: it appends to lines and prompts, so a second call
  // would double them. One ScreenReading lasts through the whole walk, so a frame is read in the
  // light of those before it. Calls are taken in recorded order, which puts an Enter after the
  // frames presented before it and ahead of the later ones.
  void read() {
    ScreenReading reading;
    for (const harness::DeviceCall& call : device.calls()) {
      if (call.kind == harness::DeviceCall::Kind::present) {
        ScreenNews news = reading.look(device.frames()[static_cast<std::size_t>(call.frame)]);
        for (SpokenLine& line : news.lines) lines.push_back(std::move(line));
        prompts.push_back(news.prompt);
      }
      for (Key key : call.keys)
        if (key == Key::character(ascii::enter)) reading.answer_entered();
    }
  }

  harness::RecordingDevice device;
  std::vector<SpokenLine> lines;
  std::vector<std::optional<PromptReading>> prompts;  // one per present

 private:
  static std::vector<harness::Typing> typing_of(std::vector<KeyQueue> chunks) {
    std::vector<harness::Typing> typing;
    for (KeyQueue& chunk : chunks) typing.push_back({{}, std::move(chunk)});
    return typing;
  }
};

// The cast keeps a char above 0x7F from turning negative where char is signed. Only character keys
// come out of this; Home, Left and End have to be built with Key::special.
KeyQueue typed(std::string_view text) {
  KeyQueue keys;
  for (char ch : text) keys.push_back(Key::character(static_cast<std::uint8_t>(ch)));
  return keys;
}

// "pa3" becomes three chunks, so the show gets one letter at a wait and the prompt can be seen
// growing. Passed whole to typed(), the same text would arrive at a single wait.
std::vector<KeyQueue> one_key_per_wait(std::string_view text) {
  std::vector<KeyQueue> chunks;
  for (char ch : text) chunks.push_back(typed(std::string(1, ch)));
  return chunks;
}

// Order and count are kept, so an index into the result is also an index into the lines it came
// from.
std::vector<std::string> texts_of(const std::vector<SpokenLine>& lines) {
  std::vector<std::string> texts;
  for (const SpokenLine& line : lines) texts.push_back(line.text);
  return texts;
}

// What of a row is said: letters, digits and code page 437's letters as they
// are; box lines, shades and blocks as one blank between words; a row without
// a word not at all.
TEST(ScreenReading, WordsAreSaidAndDrawingsAreBlanks) {
  const struct {
    const char* name;
    std::string glyphs;  // code page 437, written at row 5
    std::vector<std::string> said;
    int column = 3;
  } cases[] = {
      {"zero", "0", {"0"}},
      {"nine", "9", {"9"}},
      {"capital A", "A", {"A"}},
      {"capital Z", "Z", {"Z"}},
      {"small a", "a", {"a"}},
      {"small z", "z", {"z"}},
      {"the first accented letter", "\x80", {"Ç"}},
      {"the last of the accented letters", "\xA5", {"Ñ"}},
      {"the first Greek letter", "\xE0", {"α"}},
      {"the last Greek letter", "\xEB", {"δ"}},
      {"punctuation alone is no word", "-- \xAE", {}},
      {"drawings between words", "a\xB0" "b\xDF" "c\xFE" "d", {"a b c d"}},
      {"runs of blanks and drawings as one blank, none at the ends", " \xB3 a  \xC4\xC4 b \xB3 ", {"a b"}},
      {"a no-break space and a null as blanks", std::string("a\xFF" "b\0c", 5), {"a b c"}},
      {"a word to the row's last column", "end", {"end"}, Screen::columns - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen;
    screen.move_cursor(5, c.column);
    screen.write_text(c.glyphs);
    ScreenReading reading;
    EXPECT_EQ(texts_of(reading.look(screen).lines), c.said);
  }
}

// A scroll moves what was said with the rows: a line is said when it appears,
// not again where a scroll takes it, and a row the scroll left blank says
// what is written there next.
TEST(ScreenReading, ALineMovedUpByAScrollIsNotSaidAgain) {
  Screen screen;
  ScreenReading reading;
  screen.move_cursor(5, 1);
  screen.write_text("hello");
  EXPECT_EQ(texts_of(reading.look(screen).lines), std::vector<std::string>{"hello"});
  screen.move_cursor(24, 1);
  screen.write_line("one");
  EXPECT_EQ(texts_of(reading.look(screen).lines), std::vector<std::string>{"one"}) << "hello moved to row 4";
  screen.line_end();
  screen.line_end();
  EXPECT_EQ(texts_of(reading.look(screen).lines), std::vector<std::string>{}) << "two more scrolls";
  EXPECT_EQ(texts_of(reading.look(screen).lines), std::vector<std::string>{}) << "and a look with none";
  screen.move_cursor(24, 1);
  screen.write_text("one");
  screen.move_cursor(3, 1);  // hello stands on row 2 now
  screen.write_text("hello");
  EXPECT_EQ(texts_of(reading.look(screen).lines), (std::vector<std::string>{"hello", "one"}))
      << "the same texts on rows that the scrolls emptied";
}

// The bottom row stays where it is when the rows above it scroll: said once,
// not again at every scroll; and a text scrolled off the top is said again
// when it comes back at the bottom.
TEST(ScreenReading, TheRowBelowTheScrollIsSaidOnceAndAScrolledOffTextWhenItComesBack) {
  Screen screen;
  ScreenReading reading;
  screen.move_cursor(Screen::rows, 1);
  screen.write_text("status");
  screen.move_cursor(1, 1);
  screen.write_text("top");
  EXPECT_EQ(texts_of(reading.look(screen).lines), (std::vector<std::string>{"top", "status"}));
  screen.move_cursor(Screen::text_view_rows, 1);
  screen.line_end();
  screen.write_text("top");
  EXPECT_EQ(texts_of(reading.look(screen).lines), std::vector<std::string>{"top"})
      << "scrolled off the top and back on the bottom row";
  screen.line_end();
  screen.line_end();
  EXPECT_EQ(texts_of(reading.look(screen).lines), std::vector<std::string>{}) << "two more scrolls";
}

// An answer typed past the bottom row scrolls the screen: its field moves up
// with it, and the answer is read whole from where it starts.
TEST(ScreenReading, AnAnswerThatScrollsIsReadWholeFromItsField) {
  Screen screen;
  ScreenReading reading;
  screen.move_cursor(24, 1);
  screen.write_text("Name: ");
  screen.set_cursor_visible(true);
  const ScreenNews asked = reading.look(screen);
  ASSERT_TRUE(asked.prompt);
  EXPECT_EQ(*asked.prompt, (PromptReading{"Name:", "", 0}));
  for (int i = 0; i < 80; ++i) screen.put(static_cast<std::uint8_t>('a' + i % 26));
  std::string typed;
  for (int i = 0; i < 80; ++i) typed += static_cast<char>('a' + i % 26);
  ASSERT_EQ(screen.scrolls(), 1u);
  const ScreenNews answering = reading.look(screen);
  ASSERT_TRUE(answering.prompt);
  EXPECT_EQ(*answering.prompt, (PromptReading{"Name:", typed, 80}));
  EXPECT_EQ(texts_of(answering.lines), std::vector<std::string>{}) << "the answer is the field's, no line of its own";

  // Scrolled up to the top row, its question still there; then longer than the
  // screen, its start scrolled off the top: read from the top row.
  const auto type_rows = [&](int rows) {
    for (int i = 0; i < rows * 80; ++i) {
      screen.put(static_cast<std::uint8_t>('a' + typed.size() % 26));
      typed += static_cast<char>('a' + typed.size() % 26);
    }
  };
  type_rows(22);
  const ScreenNews at_the_top = reading.look(screen);
  ASSERT_TRUE(at_the_top.prompt);
  EXPECT_EQ(*at_the_top.prompt, (PromptReading{"Name:", typed, static_cast<int>(typed.size())}));
  type_rows(1);
  const ScreenNews overflowing = reading.look(screen);
  ASSERT_TRUE(overflowing.prompt);
  // The field's six columns of question and 1,920 typed: the cursor stands at column 7 of the bottom row.
  ASSERT_EQ(screen.cursor(), (Position{24, 7}));
  const std::size_t on_screen = 23 * 80 + 6;
  EXPECT_EQ(overflowing.prompt->answer, typed.substr(typed.size() - on_screen));
  EXPECT_EQ(overflowing.prompt->caret, static_cast<int>(on_screen));
}

// The question is what stands before the cursor, and the answer the field's
// rows from it down to the cursor: what stands below them is said as lines,
// not read into the answer.
TEST(ScreenReading, APromptIsItsQuestionBeforeTheCursorAndItsFieldFromIt) {
  const struct {
    const char* name;
    std::string older;  // what row 5 held before the question was written over it
    std::vector<std::string> said;
    PromptReading prompt;
    std::string above = {};  // row 4
  } cases[] = {
      {"on a blank row", "", {"below", "Name: Jan"}, {"Name: Jan", "", 0}},
      {"over an older line", std::string(20, 'x'), {"below", "Name: Jan"}, {"Name: Jan", std::string(11, 'x'), 0}},
      {"below a full row", "", {std::string(80, 'y'), "below", "Name: Jan"}, {"Name: Jan", "", 0}, std::string(80, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen;
    ScreenReading reading;
    screen.move_cursor(4, 1);
    screen.write_text(c.above);
    screen.move_cursor(10, 1);
    screen.write_text("below");
    screen.move_cursor(5, 1);
    screen.write_text(c.older);
    screen.move_cursor(5, 1);
    screen.write_text("Name: Jan");
    screen.set_cursor_visible(true);
    const ScreenNews news = reading.look(screen);
    EXPECT_EQ(texts_of(news.lines), c.said);
    ASSERT_TRUE(news.prompt);
    EXPECT_EQ(*news.prompt, c.prompt);
  }
  // The next prompt, above where the last answer ended: only its own row is its field.
  Screen screen;
  ScreenReading reading;
  screen.move_cursor(20, 1);
  screen.write_text("Call: ");
  screen.set_cursor_visible(true);
  reading.look(screen);
  screen.write_text("pa3xyz");
  reading.answer_entered();
  screen.clear_screen();
  screen.move_cursor(8, 1);
  screen.write_text("below");
  screen.move_cursor(3, 1);
  screen.write_text("Name: ");
  const ScreenNews next = reading.look(screen);
  EXPECT_EQ(texts_of(next.lines), (std::vector<std::string>{"below", "Name:"}));
  ASSERT_TRUE(next.prompt);
  EXPECT_EQ(*next.prompt, (PromptReading{"Name:", "", 0}));
}

// The answer as the line editor draws it, read as the device reads every
// screen it shows: after every key, or after keys that came together. An answer
// that wraps and scrolls, typed at its end or inserted before it, is read
// whole, its caret where the editor put it.
TEST(ScreenReading, AnAnswerEditedAcrossRowsAndScrollsIsReadWhole) {
  const Key home = Key::special(scan::home), insert = Key::special(scan::insert), end = Key::special(scan::end);
  const auto typed_keys = [](char ch, int times) { return std::vector<Key>(static_cast<std::size_t>(times), Key::character(ch)); };
  const auto then = [](std::vector<Key> keys, std::vector<Key> more) {
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  };
  const struct {
    const char* name;
    int row;                  // the question's
    std::vector<Key> each;    // a look after each of these
    std::vector<Key> at_once; // then one look after all of these
    std::string answer;
    int caret;
  } cases[] = {
      {"typed to a row's end", 24, typed_keys('a', 77), {}, std::string(77, 'a'), 77},
      {"wrapped onto the next row", 10, typed_keys('a', 100), {}, std::string(100, 'a'), 100},
      {"one past a row's end, scrolling", 24, typed_keys('a', 78), {}, std::string(78, 'a'), 78},
      {"inserted before it, scrolling while the caret stands above the bottom row", 24,
       then(typed_keys('a', 77), {home, insert, Key::character('x')}), {}, "x" + std::string(77, 'a'), 1},
      {"inserted before it on two rows, scrolling", 23,
       then(then(typed_keys('a', 77), typed_keys('c', 80)), {Key::character('b'), Key::character('b'), home, insert,
                                                             Key::character('x'), Key::character('y'), Key::character('z')}),
       {}, "xyz" + std::string(77, 'a') + std::string(80, 'c') + "bb", 3},
      {"and the caret at the end again", 24, then(typed_keys('a', 77), {home, insert, Key::character('x'), end}), {},
       "x" + std::string(77, 'a'), 78},
      {"keys that came together run past the bottom row, the caret sent home", 22, typed_keys('a', 77),
       then(then(typed_keys('c', 80), typed_keys('d', 80)), {Key::character('e'), home}),
       std::string(77, 'a') + std::string(80, 'c') + std::string(80, 'd') + "e", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen;
    ScreenReading reading;
    screen.move_cursor(c.row, 1);
    screen.write_text("Q: ");
    screen.set_cursor_visible(true);
    LineEditor editor(screen);
    std::optional<PromptReading> last = reading.look(screen).prompt;
    for (Key key : c.each) {
      editor.feed(key);
      last = reading.look(screen).prompt;
    }
    if (!c.at_once.empty()) {
      for (Key key : c.at_once) editor.feed(key);
      last = reading.look(screen).prompt;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->question, "Q:");
    EXPECT_EQ(last->answer, c.answer);
    EXPECT_EQ(last->caret, c.caret);
  }
}

TEST(ScreenReading, WholeShowSaysEachLineOnceInItsLanguageAndNoDrawing) {
  ReadShow device(one_key_per_wait("pa3xyz\rJan\r "));
  Console console(device.device);
  ASSERT_EQ(play_show(console), 0);
  device.read();

  const std::vector<std::string> texts = texts_of(device.lines);
  // Lines the show must have said, in this order, each with its language.
  const struct {
    const char* text;
    const char* language;
  } expected[] = {
      {"This program is freeware: you may copy it and pass it on to anyone you", "en"},
      {"ZEPMORL.CFG is Damaged! Please Enter Your Callsign:", "en"},
      {"pa3xyz", "en"},
      {"ZEPMORL.USR is Damaged! Please Enter Your Name:", "en"},
      {"(1) CONNECTED to QD3VTW", "en"},
      {"Moment, TNC Word Geladen....", "nl"},
      {"Hoi Jan,", "nl"},
      {"Welkom op mijn Pms te Hoxdam", "nl"},
      {"Er is geen Post voor je.", "nl"},
      {"ZEP MORL simulatie, geschreven door QF2KLR te Hoxdam", "nl"},
  };
  // The index just past the last match, so a text must be found after the one before it. The match
  // is turned back into an index because texts and device.lines run in parallel, which gives the
  // language of the very line that was found.
  std::size_t from = 0;
  for (const auto& line : expected) {
    SCOPED_TRACE(line.text);
    const auto at = std::find(texts.begin() + static_cast<std::ptrdiff_t>(from), texts.end(), line.text);
    ASSERT_NE(at, texts.end()) << "not said, or said out of order";
    from = static_cast<std::size_t>(at - texts.begin());
    EXPECT_EQ(device.lines[from].language, line.language);
    ++from;
  }
  for (const SpokenLine& line : device.lines) {
    SCOPED_TRACE(line.text);
    EXPECT_FALSE(line.text.empty());
    EXPECT_EQ(line.text.find("  "), std::string::npos) << "blanks not gathered";
    for (std::uint8_t drawing : {0xC4, 0xDB, 0xCD, 0xFE})
      EXPECT_EQ(line.text.find(cp437::to_utf8(std::string(1, static_cast<char>(drawing)))), std::string::npos);
    // Frame headers stand among the link's Dutch lines, yet they are to be read as English.
    if (line.text.find(" ctl ") != std::string::npos) {
      EXPECT_EQ(line.language, "en");
    }
  }
  // The connection's monitor and its conversation each show the greeting once; nothing repeats it.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Hoi Jan,"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Welkom op mijn Pms te Hoxdam"), 3);
  // The connect command, letter by letter, as it is typed.
  const std::vector<std::string> command = {"c", "q", "d", "3", "v", "t", "w"};
  // Finds the first line that is exactly "c"; the seven letters must then be seven neighbouring
  // lines with nothing said between them. An answer at a prompt differs: pa3xyz also arrives key
  // by key, but is expected above as one line.
  const auto c = std::find(texts.begin(), texts.end(), "c");
  ASSERT_NE(c, texts.end());
  EXPECT_TRUE(std::equal(command.begin(), command.end(), c));
}

TEST(ScreenReading, TheMailboxSpeaksDutchOnlyAboveTheChannelBar) {
  // The host's text screen: the link's rows 1-16, the channel bar on 17, the
  // operator's own rows below it; a graphics screen is the host's alone.
  const struct {
    const char* name;
    int mode, row, fg;
    const char* text;
    const char* language;
    int column = 1;
  } cases[] = {
      {"the link's first row", 0, 1, 7, "Hoi Jan,", "nl"},
      {"the row just above the channel bar", 0, 16, 7, "Er is geen Post voor je.", "nl"},
      {"the channel bar's row", 0, 17, 7, "Er is geen Post voor je.", "en"},
      {"below the channel bar", 0, 18, 7, "Er is geen Post voor je.", "en"},
      {"a frame's header names its control field", 0, 16, 7, "fm QD3VTW to PA3XYZ ctl I00", "en"},
      {"the host's own notice, in light cyan", 0, 16, 11, "(1) CONNECTED to QD3VTW", "en"},
      {"the host's notice set in from the row's start", 0, 16, 11, "(1) CONNECTED to QD3VTW", "en", 3},
      {"the link's text set in from the row's start", 0, 16, 7, "Hoi Jan,", "nl", 3},
      {"the link's one letter in the row's last column", 0, 16, 7, "k", "nl", Screen::columns},
      {"a graphics screen", 9, 16, 7, "Hoi Jan,", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen;
    screen.set_mode(c.mode);
    screen.set_colors(c.fg);
    screen.move_cursor(c.row, c.column);
    screen.write_text(c.text);
    ScreenReading reading;
    const ScreenNews news = reading.look(screen);
    ASSERT_EQ(news.lines.size(), 1u);
    EXPECT_EQ(news.lines[0], (SpokenLine{c.text, c.language}));
  }
  // The row's first glyph decides, even in its first column.
  Screen screen;
  screen.set_colors(11);
  screen.move_cursor(16, 1);
  screen.write_text("*");
  screen.set_colors(7);
  screen.write_text(" Hoi Jan,");
  ScreenReading reading;
  EXPECT_EQ(reading.look(screen).lines, (std::vector<SpokenLine>{{"* Hoi Jan,", "en"}}));
}

TEST(ScreenReading, PromptGivesItsQuestionAndTheAnswerAsEditedWithTheCaret) {
  // Typed "pa3", Home, "x" (overwriting), Left, End: the answer follows the screen, caret and all.
  std::vector<KeyQueue> chunks = one_key_per_wait("pa3");
  chunks.push_back({Key::special(scan::home)});
  chunks.push_back(typed("x"));
  chunks.push_back({Key::special(scan::left)});
  chunks.push_back({Key::special(scan::end)});
  chunks.push_back(typed("\r"));
  for (KeyQueue& chunk : one_key_per_wait("Jo")) chunks.push_back(std::move(chunk));
  ReadShow device(std::move(chunks));
  Console console(device.device);
  EXPECT_THROW(play_show(console), InputEnded);
  device.read();

  const std::string question = "ZEPMORL.CFG is Damaged! Please Enter Your Callsign:";
  std::vector<PromptReading> seen;
  for (const auto& prompt : device.prompts)
    if (prompt) seen.push_back(*prompt);
  const PromptReading expected[] = {
      {question, "", 0},     {question, "p", 1},    {question, "pa", 2},  {question, "pa3", 3},
      {question, "pa3", 0},  {question, "xa3", 1},  {question, "xa3", 0},  {question, "xa3", 3},
  };
  ASSERT_GE(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i], expected[i]);
  }
  // Then the name's prompt, a question of its own, its answer as typed.
  const std::string name = "ZEPMORL.USR is Damaged! Please Enter Your Name:";
  const PromptReading then[] = {{name, "", 0}, {name, "J", 1}, {name, "Jo", 2}};
  ASSERT_GE(seen.size(), std::size(expected) + std::size(then));
  for (std::size_t i = 0; i < std::size(then); ++i) {
    SCOPED_TRACE("the name's " + std::to_string(i));
    EXPECT_EQ(seen[std::size(expected) + i], then[i]);
  }
  EXPECT_EQ(std::count(device.lines.begin(), device.lines.end(), SpokenLine{question, "en"}), 1)
      << "the question was said again at each key";
}

TEST(ScreenReading, RedoFromStartAsksTheQuestionAgainBelowIt) {
  // The answer with the comma is refused and the question comes back; "ok" is then accepted, and
  // the keys run out at the name's prompt.
  ReadShow device({typed("a,b\r"), typed("ok\r")});
  Console console(device.device);
  EXPECT_THROW(play_show(console), InputEnded);
  device.read();

  const std::vector<std::string> texts = texts_of(device.lines);
  const std::string question = "ZEPMORL.CFG is Damaged! Please Enter Your Callsign:";
  const auto first = std::find(texts.begin(), texts.end(), question);
  ASSERT_NE(first, texts.end());
  // Everything from the first question to the last line is compared, so an extra line fails the
  // test as much as a missing one. The question is due twice: its second showing must not be taken
  // for the one already said.
  const std::vector<std::string> after(first, texts.end());
  const std::vector<std::string> expected = {question, "a,b", "Redo from start", question, "ok",
                                             "ZEPMORL.USR is Damaged! Please Enter Your Name:"};
  EXPECT_EQ(after, expected);
}

}  // namespace
}  // namespace zepmorl
