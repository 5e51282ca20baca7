/*
 * Feeds scripted keys to a console on a recording device and checks what an edited line gives back
 * and how it leaves the screen. Most tests go through Console::read_line, which draws the prompt,
 * takes keys up to Enter and returns one text item; the cursor test drives a LineEditor on a bare
 * Screen, and the item rules are tried on text_item alone. Keys have to be queued on the device
 * before the read, since a read that runs out of them throws InputEnded. Ctrl+C and end_program
 * leave by a ProgramEnd exception that carries the exit status.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/console.hpp"
#include "console/cp437.hpp"
#include "console/line_editor.hpp"
#include "harness/recording_device.hpp"
#include "support/screen_text.hpp"

namespace zepmorl {
namespace {

using harness::RecordingDevice;
using Call = harness::DeviceCall::Kind;
using testing::row_of;

// The first four keys type a control character and are built from its code; the rest type none and
// are built from their scan code.
constexpr Key enter = Key::character(ascii::enter);
constexpr Key backspace = Key::character(ascii::backspace);
constexpr Key esc = Key::character(ascii::esc);
constexpr Key ctrl_c = Key::character(ascii::ctrl_c);
constexpr Key left = Key::special(scan::left);
constexpr Key right = Key::special(scan::right);
constexpr Key home = Key::special(scan::home);
// The catch blocks below name their exception end as well, which hides this key inside them.
constexpr Key end = Key::special(scan::end);
constexpr Key ins = Key::special(scan::insert);
constexpr Key del = Key::special(scan::del);
constexpr Key up = Key::special(scan::up);

// Builds a key sequence by chained calls: text adds one character key per byte, a Key adds itself
// as often as asked. Each call returns the same object by reference, so a chain begun on a
// temporary has to be copied within the same expression, as the tables below do.
struct Typing {
  std::vector<Key> keys;
  Typing& operator()(std::string_view text) {
    for (char ch : text) keys.push_back(Key::character(static_cast<std::uint8_t>(ch)));
    return *this;
  }
  Typing& operator()(Key key, int times = 1) {
    for (int i = 0; i < times; ++i) keys.push_back(key);
    return *this;
  }
};

// One prompt and the keys typed at it, with what must be left afterwards. The same expectations
// hold for both ways of typing the test loops over.
struct EditCase {
  const char* name;
  Position prompt_at;
  std::string prompt;
  Typing typing;
  std::optional<std::string> stored;  // nullopt: the program ends on Ctrl+C
  // Only the rows listed are compared, as text without its trailing blanks: the prompt "Name: "
  // with an empty answer reads "Name:". An empty list leaves the screen's text unchecked for that
  // case.
  std::vector<std::pair<int, std::string>> rows;
  // Where the cursor stands once read_line has returned or thrown, so after Enter it is below the
  // answer.
  Position cursor;
  int beeps = 0;
};

// The prompt is 52 characters long, which leaves 28 columns of its row. Of the thirty characters
// below, 28 fit beside it and the last two, "23", go to the next row, so the cases that use both
// cross a row boundary.
const std::string callsign_prompt = "ZEPMORL.CFG is Damaged! Please Enter Your Callsign: ";
const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";

// A refused answer costs two more rows: "a,b" stays on row 16, the message takes 17, the prompt
// comes again on 18, and Enter then leaves the cursor on 19. The cases that expect nullopt type a
// key after Ctrl+C because the break message waits for one before the program ends.
TEST(ReadLine, EditsAndGivesOneTextItem) {
  // With "? " before it, an answer of 255 characters takes 257 cells: rows 16 to 18 in full and 17
  // cells of row 19, so Enter leaves the cursor on row 20. "Name: " and 80 characters begun on row
  // 24 take 86 cells: the wrap scrolls once and Enter scrolls again, which puts the text on rows
  // 22 and 23.
  const std::vector<EditCase> cases = {
      {"plain text", {16, 1}, "Name: ", Typing{}("Jan")(enter), "Jan", {{16, "Name: Jan"}}, {17, 1}},
      {"blanks around the answer are dropped", {16, 1}, "Name: ", Typing{}("  Jan Jansen  ")(enter), "Jan Jansen",
       {{16, "Name:   Jan Jansen"}}, {17, 1}},
      {"a leading tab is skipped", {16, 1}, "Name: ", Typing{}("\tJan")(enter), "Jan", {}, {17, 1}},
      {"a quoted answer keeps its commas and blanks", {16, 1}, "Name: ", Typing{}(" \"Jansen, Jan \"  ")(enter),
       "Jansen, Jan ", {{16, "Name:  \"Jansen, Jan \""}}, {17, 1}},
      {"an unclosed quote runs to the end of the line", {16, 1}, "Name: ", Typing{}("\"a, b")(enter), "a, b", {},
       {17, 1}},
      {"a comma outside quotes is refused", {16, 1}, "Name: ", Typing{}("a,b")(enter)("ok")(enter), "ok",
       {{16, "Name: a,b"}, {17, "Redo from start"}, {18, "Name: ok"}, {19, ""}}, {19, 1}},
      {"text after the closing quote is refused", {16, 1}, "Name: ", Typing{}("\"a\"b")(enter)("c")(enter), "c",
       {{16, "Name: \"a\"b"}, {17, "Redo from start"}, {18, "Name: c"}}, {19, 1}},
      {"overwrite is the default", {16, 1}, "Name: ", Typing{}("abcd")(home)("XY")(enter), "XYcd",
       {{16, "Name: XYcd"}}, {17, 1}},
      {"Right moves back over what was typed, and no further than its end", {16, 1}, "Name: ",
       Typing{}("abcd")(home)(right, 2)("X")(end)(right)("e")(enter), "abXde", {{16, "Name: abXde"}}, {17, 1}},
      {"Del and Ins in the middle of a line", {16, 1}, "Name: ", Typing{}("abcd")(left, 2)(del)(ins)("X")(enter),
       "abXd", {{16, "Name: abXd"}}, {17, 1}},
      {"Enter leaves the cursor where it is", {16, 1}, "Name: ", Typing{}("abcd")(home)(enter), "abcd",
       {{16, "Name: abcd"}}, {17, 1}},
      {"Esc erases the line", {16, 1}, "Name: ", Typing{}("abc")(esc)("de")(enter), "de", {{16, "Name: de"}},
       {17, 1}},
      {"an empty answer", {16, 1}, "Name: ", Typing{}(enter), "", {{16, "Name:"}}, {17, 1}},
      {"a long answer goes on on the next row", {16, 1}, callsign_prompt, Typing{}(thirty)(end)(enter), thirty,
       {{16, callsign_prompt + thirty.substr(0, 28)}, {17, "23"}}, {18, 1}},
      {"Backspace across the row boundary", {16, 1}, callsign_prompt, Typing{}(thirty)(backspace, 3)(enter),
       thirty.substr(0, 27), {{16, callsign_prompt + thirty.substr(0, 27)}, {17, ""}}, {17, 1}},
      {"Left across the row boundary, then typing over", {16, 1}, callsign_prompt,
       Typing{}(thirty)(left, 3)("Z")(enter), thirty.substr(0, 27) + "Z23",
       {{16, callsign_prompt + thirty.substr(0, 27) + "Z"}, {17, "23"}}, {18, 1}},
      {"inserting on the first row pushes text onto the next", {16, 1}, callsign_prompt,
       Typing{}(thirty)(home)(ins)("+")(end)(enter), "+" + thirty,
       {{16, callsign_prompt + "+" + thirty.substr(0, 27)}, {17, "123"}}, {18, 1}},
      {"a character typed and erased on a line that starts at column 1", {16, 1}, "",
       Typing{}("a")(backspace)(enter), "", {{15, ""}, {16, ""}}, {17, 1}},
      {"a prompt that fills its row: the answer starts on the next", {16, 1}, std::string(80, '>'),
       Typing{}("ab")(backspace, 2)("c")(enter), "c", {{16, std::string(80, '>')}, {17, "c"}}, {18, 1}},
      {"an answer that reaches the bottom scrolls and stays editable", {24, 1}, "Name: ",
       Typing{}(std::string(80, 'n'))(backspace, 7)(enter), std::string(73, 'n'),
       {{23, "Name: " + std::string(73, 'n')}, {24, ""}}, {24, 1}},
      {"an answer typed past the bottom row scrolls as it goes; row 25 is never written", {24, 1}, "Name: ",
       Typing{}(std::string(80, 'n'))(enter), std::string(80, 'n'),
       {{22, "Name: " + std::string(74, 'n')}, {23, std::string(6, 'n')}, {24, ""}, {25, ""}}, {24, 1}},
      {"the 256th character is refused with a beep", {16, 1}, "? ", Typing{}(std::string(255, 'a'))("b")(enter),
       std::string(255, 'a'), {{16, "? " + std::string(78, 'a')}, {19, std::string(17, 'a')}}, {20, 1}, 1},
      {"a special key or a control character is refused with a beep", {16, 1}, "Name: ",
       Typing{}("a")(up)("\x01")("b")(enter), "ab", {{16, "Name: ab"}}, {17, 1}, 2},
      {"Ctrl+C breaks off after one more key", {16, 1}, "Name: ", Typing{}("ab")(home)(ctrl_c)("x"), std::nullopt,
       {{16, "Name: ab"}, {17, "*Break*"}, {18, "Hit any key to return to system"}}, {18, 32}},
      {"Ctrl+C breaks off below the whole answer, wherever the cursor is", {16, 1}, callsign_prompt,
       Typing{}(thirty)(home)(ctrl_c)("x"), std::nullopt,
       {{17, "23"}, {18, "*Break*"}, {19, "Hit any key to return to system"}}, {19, 32}},
  };
  // Where the visitor's own terminal echoes, the line drawn whole at its end
  // leaves the screen as the echo of every key does.
  for (const auto& [input, how] : {std::pair{TypedInput::keys, "key by key"}, std::pair{TypedInput::lines, "in lines"}})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", typed " + how);
    RecordingDevice device;
    device.set_typed_input(input);
    // The whole sequence is queued before the console reads anything, so read_line finds each key
    // waiting.
    for (Key key : c.typing.keys) device.type_ahead(key);
    Console console(device);
    console.move_cursor(c.prompt_at.row, c.prompt_at.column);
    std::optional<std::string> stored;
    // Stays at -1 when read_line returns normally; it is compared only for the cases that expect
    // the break.
    int status = -1;
    try {
      stored = console.read_line(c.prompt);
    } catch (const ProgramEnd& end) {
      status = end.status;
    }
    EXPECT_EQ(stored, c.stored);
    if (!c.stored) {
      EXPECT_EQ(status, break_exit_status);
    }
    for (const auto& [row, text] : c.rows) EXPECT_EQ(row_of(console.screen(), row), text) << "row " << row;
    EXPECT_EQ(console.screen().cursor(), c.cursor);
    EXPECT_EQ(device.count(Call::beep), c.beeps);
    // For the break cases this covers the key after Ctrl+C too: it must be used up by the message
    // and not left for a later read.
    EXPECT_TRUE(console.keys().empty()) << "every key typed is taken";
  }
}

// Typed in lines, each key came with the visitor's terminal's echo of it: the
// show draws nothing of the line until it ends, and paints the screen whole at
// the next present after keys came, over whatever that echo wrote.
TEST(ReadLine, TypedInLinesTheLineIsDrawnOnlyAtItsEndAndKeysRepaintTheScreen) {
  for (const TypedInput input : {TypedInput::keys, TypedInput::lines}) {
    const bool lines = input == TypedInput::lines;
    SCOPED_TRACE(lines ? "typed in lines" : "typed key by key");
    // The keys come one at a time, so the device is asked to wait four times, once each for J, a,
    // n and Enter, and keeps the screen it held at each wait.
    RecordingDevice device(RecordingDevice::key_by_key("Jan\r"));
    device.set_typed_input(input);
    Console console(device);
    console.move_cursor(16, 1);
    EXPECT_EQ(console.read_line("Name: "), "Jan");
    std::vector<std::string> shown;
    for (const Screen& frame : device.held_at(Call::key_wait)) shown.push_back(row_of(frame, 16));
    const std::vector<std::string> echoed = {"Name:", "Name: J", "Name: Ja", "Name: Jan"};
    // A frame is taken before its key arrives, so the first shows the bare prompt and the last
    // shows "Name: Jan" with Enter still to come. Typed in lines, all four frames keep the bare
    // prompt.
    EXPECT_EQ(shown, lines ? std::vector<std::string>(4, "Name:") : echoed);
    EXPECT_EQ(row_of(console.screen(), 16), "Name: Jan");
    // Four keys that arrived in four separate waits count as four overwrites.
    EXPECT_EQ(console.screen().written_over(), lines ? 4u : 0u);

    // Keys typed during a pause came with their echo too; a pause with none changes nothing.
    const auto before = console.screen().written_over();
    console.wait_for(std::chrono::seconds(1));
    EXPECT_EQ(console.screen().written_over(), before);
    // Two keys arriving within one pause raise the count by one, not two: it goes by arrivals, not
    // by keys.
    device.type_ahead("x\r");
    console.wait_for(std::chrono::seconds(1));
    EXPECT_EQ(console.screen().written_over(), lines ? before + 1 : before);

    // Typed over an older line: the line ends where it ends, the rest of the row as it was.
    RecordingDevice over(RecordingDevice::key_by_key("Jan\r"));
    over.set_typed_input(input);
    Console over_older(over);
    over_older.move_cursor(16, 1);
    over_older.write_text(std::string(30, 'o'));
    over_older.move_cursor(16, 1);
    EXPECT_EQ(over_older.read_line("Name: "), "Jan");
    // Prompt and answer cover nine of the thirty older characters, which leaves 21.
    EXPECT_EQ(row_of(over_older.screen(), 16), "Name: Jan" + std::string(21, 'o'));
  }
  // Typed in lines, the line drawn at Enter leaves the cursor below all of it,
  // wherever the keys had moved the caret.
  const std::vector<Key> keys = Typing{}(std::string(100, 'n'))(home)("\r").keys;
  // Here all the keys come in one harness::Typing, the device's own script entry and not the key
  // builder of this file.
  RecordingDevice device({harness::Typing{{}, KeyQueue(keys.begin(), keys.end())}});
  device.set_typed_input(TypedInput::lines);
  Console console(device);
  console.move_cursor(16, 1);
  EXPECT_EQ(console.read_line("Name: "), std::string(100, 'n'));
  // Prompt and answer take 106 cells, 80 on row 16 and 26 on row 17, so the next line starts on
  // row 18 although Home had moved the caret back to row 16.
  EXPECT_EQ(console.screen().cursor(), (Position{18, 1}));
  EXPECT_EQ(row_of(console.screen(), 17), std::string(26, 'n'));
}

// After every key the cursor stands where the next character would go, as the
// operator sees it; a line that has not yet reached a new row holds it at the
// end of the row before.
TEST(LineEditorCursor, StandsWhereTheNextCharacterGoesAfterEveryKey) {
  // The cursor is checked after the last key of the step, not between its keys.
  struct Step {
    Typing typing;
    Position cursor;
    const char* text = nullptr;  // the line as it stands, where it says
  };
  // Column 81 means that column 80 is filled and the wrap is still pending. "Name: " and 74
  // characters fill row 24 and give {24, 81}; the next one scrolls and lands in column 1, giving
  // {24, 2}. Erasing it goes back to the end of the full row, which now is row 23, hence {23, 81}.
  const struct {
    const char* name;
    Position prompt_at;
    std::string prompt;
    std::vector<Step> steps;
  } cases[] = {
      {"typing over, erasing and moving inside one row", {16, 1}, "Name: ",
       {{Typing{}("abcd"), {16, 11}},
        {Typing{}(home), {16, 7}},
        {Typing{}("X"), {16, 8}, "Xbcd"},
        {Typing{}(backspace), {16, 7}, "bcd"},
        {Typing{}(right), {16, 8}},
        {Typing{}(left), {16, 7}},
        {Typing{}(left), {16, 7}},
        {Typing{}(right, 2), {16, 9}},
        {Typing{}(del), {16, 9}, "bc"},
        {Typing{}(end), {16, 9}},
        {Typing{}(esc), {16, 7}, ""}}},
      {"a prompt that fills its row: the line starts at the row's end until typed on", {16, 1}, std::string(80, '>'),
       {{Typing{}, {16, 81}}, {Typing{}("ab"), {17, 3}}, {Typing{}(backspace, 2), {16, 81}}, {Typing{}("c"), {17, 2}}}},
      {"a line that fills the bottom row, then scrolls", {24, 1}, "Name: ",
       {{Typing{}(std::string(74, 'n')), {24, 81}},
        {Typing{}(del), {24, 81}},
        {Typing{}("n"), {24, 2}},
        {Typing{}(backspace), {23, 81}},
        {Typing{}(backspace), {23, 80}}}},
      {"a prompt that fills the bottom row scrolls at the first key, and is no longer pending", {24, 1},
       std::string(80, '>'), {{Typing{}("a"), {24, 2}}, {Typing{}(backspace), {24, 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen;
    screen.move_cursor(c.prompt_at.row, c.prompt_at.column);
    screen.write_text(c.prompt);
    // The editor is given nothing but the screen, so the prompt must be written first for the line
    // to start behind it.
    LineEditor editor(screen);
    int step = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++step));
      // All steps of a case feed the same editor, so each one starts from the text, caret and
      // insert state the step before left.
      for (Key key : s.typing.keys) editor.feed(key);
      EXPECT_EQ(screen.cursor(), s.cursor);
      if (s.text) {
        EXPECT_EQ(editor.text(), s.text);
      }
    }
  }
}

TEST(ReadLine, ShowsTheCursorOnlyWhileALineIsEdited) {
  RecordingDevice device;
  Console console(device);
  console.move_cursor(16, 1);
  // No key is queued, so the read ends in InputEnded. What the device last showed is then the
  // screen during editing, with the cursor behind the six characters of the prompt.
  EXPECT_THROW(console.read_line("Name: "), InputEnded);
  EXPECT_TRUE(device.shown().cursor_visible());
  EXPECT_EQ(device.shown().cursor(), (Position{16, 7}));

  device.type_ahead("Jan\r");
  console.read_line("Name: ");
  // Looks at the console's own screen, since the change after Enter need not have been presented
  // yet.
  EXPECT_FALSE(console.screen().cursor_visible());
}

TEST(EndProgram, ShowsTheLastScreenWithTheCursorAndEndsWithItsStatus) {
  RecordingDevice device;
  device.type_ahead("Jan\r");
  Console console(device);
  console.read_line("Name: ");
  console.write_text("73");
  try {
    console.end_program(7);
    // end_program must leave by throwing; without this line a plain return would skip the status
    // check unnoticed.
    ADD_FAILURE() << "end_program returned";
  } catch (const ProgramEnd& end) {
    EXPECT_EQ(end.status, 7);
  }
  // The answered prompt took row 1, so the text written after it stands on row 2. It is read from
  // the device, which proves that the last screen was presented before the exception.
  EXPECT_EQ(row_of(device.shown(), 2), "73");
  EXPECT_TRUE(device.shown().cursor_visible()) << "the shell gets its cursor back";
}

TEST(ReadLine, EchoesInTheCurrentColours) {
  RecordingDevice device;
  device.type_ahead("q\r");
  Console console(device);
  console.set_mode(9);
  console.set_colors(14, 0);
  console.read_line("? ");
  // The prompt takes columns 1 and 2, so the echoed character is in column 3.
  EXPECT_EQ(console.screen().at(1, 3), (Cell{'q', 14, 0, false}));
}

// Each read must stop at its own Enter and leave the later keys queued; the last one is then taken
// by wait_key.
TEST(ReadLine, KeysTypedAheadAnswerPromptsInOrder) {
  RecordingDevice device;
  device.type_ahead("first\rsecond\rX");
  Console console(device);
  EXPECT_EQ(console.read_line("1: "), "first");
  EXPECT_EQ(console.read_line("2: "), "second");
  EXPECT_EQ(console.wait_key(), Key::character('X'));
  EXPECT_TRUE(console.keys().empty());
}

// Unquoted, blanks and tabs before the item are dropped, but behind it only blanks: "trailing
// tab\t" keeps its tab. Quoted, the text between the quotes is kept as typed, and only blanks or
// tabs may follow. A quote further on in unquoted text is an ordinary character. nullopt is the
// answer read_line refuses with "Redo from start".
TEST(TextItem, RulesForOneItem) {
  const struct {
    const char* line;
    std::optional<std::string> item;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"pa3xyz", "pa3xyz"},
      {"\t  pa3 xyz  ", "pa3 xyz"},
      {"trailing tab\t", "trailing tab\t"},
      {"\"\"", ""},
      {"\"a,b\"", "a,b"},
      {"\"a\" \t", "a"},
      {"\"a\",", std::nullopt},
      {"\"a\"x", std::nullopt},
      {"a,", std::nullopt},
      {",", std::nullopt},
      {"a\"b\"", "a\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text_item(c.line), c.item) << '[' << c.line << ']';
}

}  // namespace
}  // namespace zepmorl
