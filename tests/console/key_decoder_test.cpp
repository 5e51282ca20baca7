/*
 * Feeds byte strings to a KeyDecoder and compares the keys, the refusal count and the pending
 * state with what is expected; a separate test runs KeyQueue beside a std::deque. Time is
 * simulated: a test passes bytes through feed and waits through elapsed, so the 25 ms timeout is
 * exercised without sleeping. Keys collect in a KeyQueue that the helpers drain between checks,
 * and reading the refusals resets them, so the order of the checks matters. The table of cases is
 * replayed whole, byte by byte and cut in two at each position, while input that stops halfway is
 * covered by the timeout tests.
 */
#include "console/key_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zepmorl {

// Internal linkage: other test files may print keys their own way.
[[maybe_unused]] static void PrintTo(const Key& key, std::ostream* os) {
  // The longest text, such as "scan 0x48", takes nine characters and a terminator, so 24 bytes
  // leave room to spare.
  char text[24];
  if (key.is_special())
    std::snprintf(text, sizeof text, "scan 0x%02X", key.scan);
  else
    std::snprintf(text, sizeof text, "char 0x%02X", key.ch);
  *os << text;
}

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Keys = std::vector<Key>;

constexpr Key ch(std::uint8_t c) { return Key::character(c); }
constexpr Key sp(std::uint8_t code) { return Key::special(code); }

// CR and LF are both expected to arrive as this one key, just as 0x7F and 0x08 are both expected
// to arrive as backspace.
constexpr Key enter = ch(0x0D);
constexpr Key backspace = ch(0x08);
constexpr Key escape = ch(0x1B);
constexpr Key up = sp(scan::up), down = sp(scan::down), left = sp(scan::left), right = sp(scan::right);
constexpr Key home = sp(scan::home), end = sp(scan::end), insert = sp(scan::insert), del = sp(scan::del);
constexpr Key page_up = sp(scan::page_up), page_down = sp(scan::page_down);
constexpr Key f11 = sp(scan::f11), f12 = sp(scan::f12);
// Counts up from scan::f1, so f(10) is f1 + 9. F11 and F12 are not reached this way and have
// constants of their own.
constexpr Key f(int n) { return sp(static_cast<std::uint8_t>(scan::f1 + n - 1)); }  // F1-F10

// A std::string rather than a literal, so that E + "[A" concatenates; two bare literals cannot be
// added.
const std::string E = "\x1b";

// One key per byte with no decoding, so it suits ASCII expectations only; a UTF-8 character would
// come out as several keys here.
Keys chars(std::string_view text) {
  Keys keys;
  for (const char c : text) keys.push_back(ch(static_cast<std::uint8_t>(c)));
  return keys;
}

// No time passes between these bytes. The view carries its own length, so a NUL inside it is fed
// like any other byte, and the cast keeps bytes from 0x80 up from turning negative where char is
// signed.
void feed(KeyDecoder& decoder, std::string_view bytes, KeyQueue& out) {
  for (const char c : bytes) decoder.feed(static_cast<std::uint8_t>(c), out);
}

// Empties the queue as it copies, so the next check sees only keys that arrived after this one.
Keys taken(KeyQueue& out) {
  Keys keys(out.begin(), out.end());
  out.clear();
  return keys;
}

// The bytes are a std::string so that a row can hold a NUL, as "x\0y"s does. Unknown but
// well-formed escape sequences are expected to give neither a key nor a refusal.
struct Case {
  const char* name;
  std::string bytes;
  Keys keys;
  // Counted per rejected character, not per byte: "a€b😀" expects 2 although the two characters
  // take seven bytes. A byte that cannot begin a character counts alone, so \xc0\xaf expects 2,
  // while \xe0\x80\xaf expects 1.
  int refusals = 0;
};

// Every case is complete: nothing may be left held at its end.
const std::vector<Case> cases = {
    {"printable ASCII", "az AZ09~!", chars("az AZ09~!")},
    {"CR is Enter", "\r", {enter}},
    {"LF is Enter", "\n", {enter}},
    {"CR LF is one Enter", "a\r\nb", {ch('a'), enter, ch('b')}},
    {"LF CR is two Enters", "\n\r", {enter, enter}},
    {"CR CR LF is two Enters", "\r\r\n", {enter, enter}},
    {"CR LF LF is two Enters", "\r\n\n", {enter, enter}},
    {"Backspace as DEL", "\x7f", {backspace}},
    {"Backspace as BS", "\b", {backspace}},
    {"NUL is Ctrl+@", "x\0y"s, {ch('x'), sp(scan::ctrl_at), ch('y')}},
    {"Ctrl+C, Tab and other controls", "\x03\t\x01\x1c\x1f", {ch(0x03), ch(0x09), ch(0x01), ch(0x1C), ch(0x1F)}},

    {"CSI arrows", E + "[A" + E + "[B" + E + "[C" + E + "[D", {up, down, right, left}},
    {"CSI Home and End", E + "[H" + E + "[F", {home, end}},
    {"CSI n~ editing keys",
     E + "[1~" + E + "[2~" + E + "[3~" + E + "[4~" + E + "[5~" + E + "[6~" + E + "[7~" + E + "[8~",
     {home, insert, del, end, page_up, page_down, home, end}},
    {"CSI n~ F1-F12",
     E + "[11~" + E + "[12~" + E + "[13~" + E + "[14~" + E + "[15~" + E + "[17~" + E + "[18~" + E + "[19~" + E +
         "[20~" + E + "[21~" + E + "[23~" + E + "[24~",
     {f(1), f(2), f(3), f(4), f(5), f(6), f(7), f(8), f(9), f(10), f11, f12}},
    {"CSI P-S F1-F4", E + "[P" + E + "[1;2Q" + E + "[R" + E + "[1;5S", {f(1), f(2), f(3), f(4)}},
    {"Linux console F1-F5", E + "[[A" + E + "[[B" + E + "[[C" + E + "[[D" + E + "[[E", {f(1), f(2), f(3), f(4), f(5)}},
    {"modifiers are ignored",
     E + "[1;5A" + E + "[1;2H" + E + "[1;3F" + E + "[3;5~" + E + "[24;2~" + E + "[6;7~" + E + "[1;5:1D",
     {up, home, end, del, f12, page_down, left}},

    {"SS3 F1-F4", E + "OP" + E + "OQ" + E + "OR" + E + "OS", {f(1), f(2), f(3), f(4)}},
    {"SS3 arrows, Home and End", E + "OA" + E + "OB" + E + "OC" + E + "OD" + E + "OH" + E + "OF",
     {up, down, right, left, home, end}},
    {"SS3 keypad Enter", E + "OM", {enter}},
    {"SS3 with a modifier", E + "O2P" + E + "O5A", {f(1), up}},

    {"unknown CSI finals", "a" + E + "[Z" + E + "[G" + E + "[1;5E" + E + "[2[" + "bc", chars("abc")},
    {"unknown n~ numbers",
     "a" + E + "[0~" + E + "[~" + E + "[9~" + E + "[16~" + E + "[22~" + E + "[25~" + E + "[200~" + E + "[201~" +
         "b",
     chars("ab")},
    {"SGR mouse report", "a" + E + "[<0;12;7m" + E + "[<0;12;7M" + "bcd", chars("abcd")},
    {"X10 mouse report", "a" + E + "[M !!" + E + "[M#\xa0\xff" + "b", chars("ab")},
    {"focus reports", "a" + E + "[I" + E + "[O" + "b", chars("ab")},
    {"private and intermediate sequences", "a" + E + "[?1;2c" + E + "[>0;10;1c" + E + "[2 q" + E + "[1$A" + E + "[0/q" + E + "[2@" + "b",
     chars("ab")},
    {"SS3 ends at any printable byte, a key's or not", "a" + E + "O " + E + "O~" + "b", chars("ab")},
    {"a sequence too long to hold is dropped whole, and the next one decodes",
     E + "[" + std::string(40, '1') + "A" + E + "[A" + E + "[" + std::string(40, ';') + "M" + E + "[1;5P" + "b",
     {up, f(1), ch('b')}},
    {"cursor reports are not F3", "a" + E + "[12;40R" + E + "[2;1R" + E + "[?1;2R" + "b", chars("ab")},
    {"unknown SS3", "a" + E + "Ox" + E + "Oj" + E + "O?P" + "b", chars("ab")},
    {"unknown Linux console keys", "a" + E + "[[F" + E + "[[Z" + "b", chars("ab")},
    {"a Linux console key ends at any printable byte", "a" + E + "[[ " + E + "[[~" + "b", chars("ab")},
    {"overlong CSI is swallowed to its final", "a" + E + "[" + std::string(100, '1') + "A" + "b", chars("ab")},
    {"overlong SS3 is swallowed to its final", "a" + E + "O" + std::string(40, '1') + "P" + "b", chars("ab")},
    {"CSI at the held bound still decodes", E + "[" + std::string(29, '0') + "1;5A", {up}},

    {"Alt+x is Esc then x", E + "x", {escape, ch('x')}},
    {"Esc Esc then a sequence", E + E + "[A", {escape, up}},
    {"Esc then Enter", E + "\r\n", {escape, enter}},
    {"Esc then UTF-8", E + "é", {escape, ch(0x82)}},

    {"control aborts CSI", E + "[1;\x03", {ch(0x03)}},
    {"Esc restarts CSI", E + "[1" + E + "[B", {down}},
    {"DEL aborts CSI", E + "[2\x7f", {backspace}},
    {"CR aborts SS3 and pairs with LF", E + "O\r\n", {enter}},
    {"UTF-8 aborts CSI", E + "[é", {ch(0x82)}},
    {"control aborts Linux console key", E + "[[\x01", {ch(0x01)}},
    {"DEL aborts Linux console key", E + "[[\x7f", {backspace}},
    {"UTF-8 aborts SS3", E + "Oé", {ch(0x82)}},
    {"DEL aborts SS3", E + "O\x7f", {backspace}},
    {"control aborts mouse report", E + "[M \t", {ch(0x09)}},

    {"UTF-8 with CP437 forms", "é█═ü£°", {ch(0x82), ch(0xDB), ch(0xCD), ch(0x81), ch(0x9C), ch(0xF8)}},
    {"UTF-8 among ASCII", "aüb", {ch('a'), ch(0x81), ch('b')}},
    {"UTF-8 without CP437 form", "a€b😀", chars("ab"), 2},
    {"lone continuation byte", "a\x80" "b", chars("ab"), 1},
    {"bad lead bytes", "\xff\xfe\xc0\xc1\xf5", {}, 5},
    {"overlong two bytes: both are bad leads", "\xc0\xaf", {}, 2},
    {"overlong three bytes", "\xe0\x80\xaf", {}, 1},
    {"overlong four bytes", "\xf0\x80\x80\xaf", {}, 1},
    {"surrogate", "\xed\xa0\x80", {}, 1},
    {"above U+10FFFF", "\xf4\x90\x80\x80", {}, 1},
    {"continuation missing, ASCII after", "\xc3" "A", {ch('A')}, 1},
    {"continuation missing, a character after", "\xe2\x96" "é", {ch(0x82)}, 1},
    {"continuation missing, a sequence after", "\xc3" + E + "[A", {up}, 1},
    {"continuation missing, CR LF after", "\xf0\x9f\r\n", {enter}, 1},
};

// Call it once per run: taking the keys and the refusals clears both. The pending check makes sure
// that a finished case leaves no byte waiting for the timeout.
void expect_decoded(KeyDecoder& decoder, KeyQueue& out, const Case& c) {
  EXPECT_EQ(taken(out), c.keys);
  EXPECT_EQ(decoder.take_refusals(), c.refusals);
  EXPECT_FALSE(decoder.pending());
}

TEST(KeyDecoder, DecodesTheSameHoweverTheBytesAreSplit) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("whole");
      KeyDecoder decoder;
      KeyQueue out;
      feed(decoder, c.bytes, out);
      expect_decoded(decoder, out, c);
    }
    {
      SCOPED_TRACE("byte by byte");
      KeyDecoder decoder;
      KeyQueue out;
      for (std::size_t i = 0; i < c.bytes.size(); ++i) {
        // Each byte restarts the wait, so these steps never add up to a timeout. The case with 100
        // digits is 105 bytes long and spends 104 ms here, yet no single gap exceeds 1 ms.
        if (i > 0) decoder.elapsed(1ms, out);
        decoder.feed(static_cast<std::uint8_t>(c.bytes[i]), out);
      }
      expect_decoded(decoder, out, c);
    }
    // Starts at 1 and stops before the size so that both parts hold something; a case of one byte
    // has no split to try. "\r\n\n" is cut after its first and second bytes, and the first cut
    // parts a CR from the LF it pairs with.
    for (std::size_t split = 1; split < c.bytes.size(); ++split) {
      SCOPED_TRACE("split at " + std::to_string(split));
      KeyDecoder decoder;
      KeyQueue out;
      feed(decoder, std::string_view(c.bytes).substr(0, split), out);
      decoder.elapsed(1ms, out);
      feed(decoder, std::string_view(c.bytes).substr(split), out);
      expect_decoded(decoder, out, c);
    }
  }
}

// An Esc may be a key or the start of a sequence, so it is held until a further byte or 25 ms of
// silence settles it.
TEST(KeyDecoder, LoneEscWaitsForTheTimeout) {
  {
    SCOPED_TRACE("one wait");
    KeyDecoder decoder;
    KeyQueue out;
    decoder.feed(0x1B, out);
    // The last whole millisecond before the timeout; together with the 1 ms below it pins the
    // limit at exactly 25.
    decoder.elapsed(24ms, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(decoder.pending());
    decoder.elapsed(1ms, out);
    EXPECT_EQ(taken(out), Keys{escape});
    EXPECT_FALSE(decoder.pending());
  }
  {
    SCOPED_TRACE("waits add up until a byte comes");
    KeyDecoder decoder;
    KeyQueue out;
    decoder.feed(0x1B, out);
    decoder.elapsed(10ms, out);
    decoder.elapsed(10ms, out);
    EXPECT_TRUE(out.empty());
    // 10 + 10 + 5 reaches 25, so the decoder has to sum the waits rather than judge each one by
    // itself.
    decoder.elapsed(5ms, out);
    EXPECT_EQ(taken(out), Keys{escape});
  }
  {
    SCOPED_TRACE("Esc Esc gives one Esc and holds the other");
    KeyDecoder decoder;
    KeyQueue out;
    feed(decoder, E + E, out);
    // The second Esc settles that the first was a key, but may itself begin a sequence, so it
    // stays held for its own 25 ms.
    EXPECT_EQ(taken(out), Keys{escape});
    EXPECT_TRUE(decoder.pending());
    decoder.elapsed(25ms, out);
    EXPECT_EQ(taken(out), Keys{escape});
  }
  {
    SCOPED_TRACE("a huge wait does not overflow");
    KeyDecoder decoder;
    KeyQueue out;
    decoder.feed(0x1B, out);
    // A wait already under way matters here: adding the largest millisecond count to 20 would
    // overflow a signed sum. The second huge wait comes after the key was given and must not give
    // another.
    decoder.elapsed(20ms, out);
    decoder.elapsed(std::chrono::milliseconds::max(), out);
    decoder.elapsed(std::chrono::milliseconds::max(), out);
    EXPECT_EQ(taken(out), Keys{escape});
  }
}

TEST(KeyDecoder, EachByteRestartsTheWait) {
  KeyDecoder decoder;
  KeyQueue out;
  decoder.feed(0x1B, out);
  decoder.elapsed(20ms, out);
  decoder.feed('[', out);
  decoder.elapsed(20ms, out);
  // 40 ms have passed since the Esc but only 20 since the bracket, so the sequence is still open.
  // A wait counted from the Esc would have ended it.
  EXPECT_TRUE(decoder.pending());
  decoder.elapsed(5ms, out);
  EXPECT_FALSE(decoder.pending());
  // The dropped "Esc [" leaves nothing behind that could turn this A into an arrow.
  decoder.feed('A', out);
  EXPECT_EQ(taken(out), Keys{ch('A')});
  EXPECT_EQ(decoder.take_refusals(), 0);
}

// Of the unfinished inputs only a lone Esc becomes a key. Cut-off escape sequences vanish without
// a refusal, and a cut-off UTF-8 character counts as one refusal however many of its bytes came.
TEST(KeyDecoder, TimeoutEndsWhatIsUnfinished) {
  struct Unfinished {
    const char* name;
    std::string bytes;
    Keys keys;
    int refusals;
  };
  const std::vector<Unfinished> unfinished = {
      {"Esc", E, {escape}, 0},
      {"CSI", E + "[", {}, 0},
      {"CSI with parameters", E + "[1;5", {}, 0},
      {"SS3", E + "O", {}, 0},
      {"Linux console key", E + "[[", {}, 0},
      {"mouse report", E + "[M !", {}, 0},
      {"overlong CSI", E + "[" + std::string(40, '1'), {}, 0},
      {"UTF-8 lead only", "\xf0", {}, 1},
      {"UTF-8 two bytes of three", "\xe2\x96", {}, 1},
  };
  for (const Unfinished& u : unfinished) {
    SCOPED_TRACE(u.name);
    KeyDecoder decoder;
    KeyQueue out;
    feed(decoder, u.bytes, out);
    decoder.elapsed(24ms, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(decoder.pending());
    // A partial character is not refused while its remaining bytes may still come; the count
    // changes only when the timeout ends it.
    EXPECT_EQ(decoder.take_refusals(), 0);
    decoder.elapsed(1ms, out);
    EXPECT_EQ(taken(out), u.keys);
    EXPECT_EQ(decoder.take_refusals(), u.refusals);
    EXPECT_FALSE(decoder.pending());
    // Whatever came after the timeout is decoded from scratch.
    feed(decoder, "A~", out);
    // Leftover state would show here: A could end an open CSI or SS3 sequence and ~ an open CSI,
    // and the key would be swallowed.
    EXPECT_EQ(taken(out), chars("A~"));
  }
}

// CR gives its Enter at once, but a following LF is still absorbed for less than 25 ms. At 25 ms
// the LF stands alone and gives a second Enter.
TEST(KeyDecoder, LateLfIsAnEnterOfItsOwn) {
  struct Gap {
    const char* name;
    std::chrono::milliseconds wait;
    Keys keys;
  };
  const std::vector<Gap> gaps = {
      {"within the timeout", 24ms, {enter}},
      {"at the timeout", 25ms, {enter, enter}},
  };
  for (const Gap& g : gaps) {
    SCOPED_TRACE(g.name);
    KeyDecoder decoder;
    KeyQueue out;
    decoder.feed('\r', out);
    // The memory of the CR does not count as pending, since no key is being held back.
    EXPECT_FALSE(decoder.pending());
    decoder.elapsed(g.wait, out);
    decoder.feed('\n', out);
    EXPECT_EQ(taken(out), g.keys);
  }
}

TEST(KeyDecoder, JunkFloodStaysBounded) {
  constexpr std::size_t flood = 100 * 1024;
  {
    SCOPED_TRACE("parameters without end, then a final");
    KeyDecoder decoder;
    KeyQueue out;
    feed(decoder, E + "[" + std::string(flood, '1'), out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(decoder.pending());
    feed(decoder, "A" "x", out);
    // The A ends the overlong sequence and is swallowed with it, so only the x comes through.
    EXPECT_EQ(taken(out), Keys{ch('x')});
    EXPECT_FALSE(decoder.pending());
  }
  {
    SCOPED_TRACE("parameters without end, then a control");
    KeyDecoder decoder;
    KeyQueue out;
    std::string junk = E + "[";
    while (junk.size() < flood) junk += "1;";
    feed(decoder, junk + "\x03", out);
    // The control ends the sequence and is still delivered as a key; the junk before it counts no
    // refusal.
    EXPECT_EQ(taken(out), Keys{ch(0x03)});
    EXPECT_FALSE(decoder.pending());
    EXPECT_EQ(decoder.take_refusals(), 0);
  }
  {
    SCOPED_TRACE("random bytes");
    KeyDecoder decoder;
    KeyQueue out;
    // A fixed seed repeats the same bytes on each run with the same standard library, so a failure
    // can be reproduced.
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = 0; i < flood; ++i) {
      decoder.feed(static_cast<std::uint8_t>(byte(random)), out);
      if (out.size() > 1000) out.clear();
    }
    decoder.elapsed(25ms, out);
    EXPECT_FALSE(decoder.pending());
    // Which keys and refusals the noise produced is of no interest; both are discarded so that the
    // checks below see only "ok\n".
    out.clear();
    decoder.take_refusals();
    feed(decoder, "ok\n", out);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(taken(out), (Keys{ch('o'), ch('k'), enter}));
    EXPECT_EQ(decoder.take_refusals(), 0);
  }
}

TEST(KeyDecoder, KeysPastAFullQueueAreDroppedWithOneBeep) {
  KeyDecoder decoder;
  KeyQueue out;
  // With one place left, b fills the queue; c, d and the arrow are dropped, yet the three together
  // count as one refusal.
  feed(decoder, std::string(max_keys_ahead - 1, 'a') + "bcd" + E + "[A", out);
  ASSERT_EQ(out.size(), max_keys_ahead);
  EXPECT_EQ(out.back(), ch('b')) << "the oldest keys are kept, the newest dropped";
  EXPECT_EQ(decoder.take_refusals(), 1);
  EXPECT_EQ(decoder.take_refusals(), 0);
  // Room again once the show has read some: the next keys are taken whole.
  out.pop_front();
  out.pop_front();
  feed(decoder, E + "[Ax", out);
  // Two reads freed two places, which the arrow and the x fill exactly, so they sit at the last
  // two positions.
  EXPECT_EQ(out[max_keys_ahead - 2], Key::special(scan::up));
  EXPECT_EQ(out.back(), ch('x'));
  EXPECT_EQ(decoder.take_refusals(), 0);
}

TEST(KeyDecoder, TakingRefusalsResetsTheCount) {
  KeyDecoder decoder;
  KeyQueue out;
  // The x decoded between the two euro signs does not reset the count; only take_refusals does.
  feed(decoder, "€x€", out);
  EXPECT_EQ(decoder.take_refusals(), 2);
  EXPECT_EQ(decoder.take_refusals(), 0);
  feed(decoder, "😀", out);
  EXPECT_EQ(decoder.take_refusals(), 1);
  // Refused characters leave no key, so after both feeds the queue holds just the x.
  EXPECT_EQ(taken(out), Keys{ch('x')});
}

}  // namespace
}  // namespace zepmorl

namespace zepmorl {
namespace {

// The queue drops what was read in batches and gives a long paste's room back:
// against a plain deque, no key is lost, doubled or reordered on the way.
TEST(KeyQueue, KeepsEveryKeyInOrderThroughReadsAndPastes) {
  std::mt19937 random(7);
  KeyQueue queue;
  std::deque<Key> model;
  // Wraps from 255 to 0. Neighbouring keys still differ, so a lost, doubled or swapped key shows
  // up against the model.
  std::uint8_t next = 0;
  EXPECT_EQ(queue.capacity(), 0u) << "no room held before the first key";
  for (int step = 0; step < 20000; ++step) {
    // 0 pastes, 1 to 3 add one key, 4 to 8 read one, and 9 clears on steps divisible by 97 and
    // otherwise does nothing. Ten steps add about 150 keys on average and read about five, so the
    // queue mostly grows until a clear empties it.
    const int action = std::uniform_int_distribution<int>(0, 9)(random);
    if (action < 4 || model.empty()) {
      // A key, or now and then a paste of many.
      const int count = action == 0 ? std::uniform_int_distribution<int>(1, 300)(random) : 1;
      for (int i = 0; i < count; ++i, ++next) {
        queue.push_back(Key::character(next));
        model.push_back(Key::character(next));
      }
    } else if (action < 9) {
      ASSERT_EQ(queue.front(), model.front()) << "step " << step;
      queue.pop_front();
      model.pop_front();
    } else if (step % 97 == 0) {
      queue.clear();
      model.clear();
    }
    ASSERT_EQ(queue.size(), model.size()) << "step " << step;
    ASSERT_EQ(queue.empty(), model.empty());
    // A paste's room is given back once it is read: an idle visitor holds a short burst's at most.
    if (model.empty()) {
      ASSERT_LE(queue.capacity(), 64u) << "step " << step;
    }
    if (!model.empty()) {
      ASSERT_EQ(queue.back(), model.back());
    }
  }
  // The loop compared only the sizes and the two ends; this covers every key between them.
  EXPECT_TRUE(std::equal(queue.begin(), queue.end(), model.begin(), model.end()));

  // Read through a const view and compared as a whole, after a read.
  KeyQueue read{Key::character('a'), Key::character('b'), Key::character('c'), Key::special(scan::up)};
  // Moves the front past a key already read, so that iteration and comparison have to start at b.
  read.pop_front();
  const KeyQueue& view = read;
  const std::vector<Key> left = {Key::character('b'), Key::character('c'), Key::special(scan::up)};
  EXPECT_TRUE(std::equal(view.begin(), view.end(), left.begin(), left.end()));
  // The right side never had a key read from it, so equality must depend on the waiting keys and
  // not on what went before.
  EXPECT_TRUE(view == KeyQueue(left.begin(), left.end()));
  EXPECT_FALSE(view == (KeyQueue{Key::character('b'), Key::character('c'), Key::special(scan::down)}))
      << "as many keys, not the same";

  // Typed as fast as it is read, never empty: it holds room for what waits,
  // not for every key it ever had.
  KeyQueue steady(model.begin(), model.end());
  // Ten keys keep the queue from running empty even if the model ended empty, so room cannot be
  // given back merely on becoming empty.
  for (int i = 0; i < 10; ++i) steady.push_back(Key::character('s'));
  for (int i = 0; i < 100000; ++i) {
    steady.push_back(Key::character(static_cast<std::uint8_t>(i)));
    steady.pop_front();
  }
  // The bound follows the keys waiting, which stay at model.size() + 10. With an empty model it is
  // 4 * 10 + 128 = 168, far below the 100000 keys that passed through.
  EXPECT_LE(steady.capacity(), 4 * (model.size() + 10) + 128);
  // The cast keeps the low byte, so the last key pushed is 99999 mod 256 = 159.
  EXPECT_EQ(steady.back(), Key::character(static_cast<std::uint8_t>(99999)));
}

}  // namespace
}  // namespace zepmorl
