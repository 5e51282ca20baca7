#include "console/key_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "console/key_decoder.hpp"

namespace zepmorl {
namespace {

constexpr Key ch(std::uint8_t c) { return Key::character(c); }
constexpr Key sp(std::uint8_t code) { return Key::special(code); }

constexpr KeyModifiers none{}, ctrl{.ctrl = true}, alt{.alt = true}, ctrl_alt{.ctrl = true, .alt = true};

TEST(KeyNames, EachNameAsThePcsKeyboardGivesIt) {
  struct Case {
    const char* name;
    KeyModifiers modifiers;
    std::optional<Key> expected;
  };
  // The PC's own codes: ASCII for the keys that type a control character, BIOS scan codes for the rest.
  const std::vector<Case> cases = {
      {"Enter", none, ch(0x0D)},      {"Backspace", none, ch(0x08)},  {"Tab", none, ch(0x09)},
      {"Escape", none, ch(0x1B)},     {"ArrowUp", none, sp(0x48)},    {"ArrowDown", none, sp(0x50)},
      {"ArrowLeft", none, sp(0x4B)},  {"ArrowRight", none, sp(0x4D)}, {"Home", none, sp(0x47)},
      {"End", none, sp(0x4F)},        {"PageUp", none, sp(0x49)},     {"PageDown", none, sp(0x51)},
      {"Insert", none, sp(0x52)},     {"Delete", none, sp(0x53)},     {"F1", none, sp(0x3B)},
      {"F2", none, sp(0x3C)},         {"F5", none, sp(0x3F)},         {"F9", none, sp(0x43)},
      {"F10", none, sp(0x44)},        {"F11", none, sp(0x85)},        {"F12", none, sp(0x86)},
      // With Ctrl the keys stay; with Alt the ones that type a character belong to the desktop or the window.
      {"Enter", ctrl, ch(0x0D)},      {"Home", ctrl, sp(0x47)},       {"Enter", alt, std::nullopt},
      {"Tab", alt, std::nullopt},     {"ArrowUp", alt, sp(0x48)},
      // Break, and the control characters.
      {"Cancel", none, ch(0x03)},     {"Pause", ctrl, ch(0x03)},      {"Pause", none, std::nullopt},
      {"c", ctrl, ch(0x03)},          {"C", ctrl, ch(0x03)},          {"a", ctrl, ch(0x01)},
      {"z", ctrl, ch(0x1A)},          {"A", ctrl, ch(0x01)},          {"Z", ctrl, ch(0x1A)},
      {"@", ctrl, sp(0x03)},          {" ", ctrl, sp(0x03)},
      {"2", ctrl, sp(0x03)},          {"1", ctrl, std::nullopt},
      // AltGr comes as Ctrl+Alt and types text.
      {"c", ctrl_alt, std::nullopt},
      // Text, and what means nothing to the show.
      {"c", none, std::nullopt},      {"Shift", none, std::nullopt},  {"Hyper", ctrl, std::nullopt},
      {"", none, std::nullopt},       {"f1", none, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.modifiers.ctrl ? "Ctrl+" : "") + (c.modifiers.alt ? "Alt+" : "") + "\"" + c.name + "\"");
    EXPECT_EQ(key_for(c.name, c.modifiers), c.expected);
  }
}

TEST(KeyNames, TheTerminalsSequencesGiveTheTablesKeys) {
  struct Sequence {
    const char* name;
    std::string bytes;
  };
  // As xterm and the Linux console send them.
  const std::vector<Sequence> sequences = {
      {"Enter", "\r"},           {"Backspace", "\x7f"},     {"Tab", "\t"},           {"Escape", "\x1b"},
      {"ArrowUp", "\x1b[A"},     {"ArrowDown", "\x1b[B"},   {"ArrowLeft", "\x1b[D"}, {"ArrowRight", "\x1b[C"},
      {"Home", "\x1b[H"},        {"End", "\x1b[F"},         {"PageUp", "\x1b[5~"},   {"PageDown", "\x1b[6~"},
      {"Insert", "\x1b[2~"},     {"Delete", "\x1b[3~"},     {"F1", "\x1bOP"},        {"F2", "\x1bOQ"},
      {"F3", "\x1bOR"},          {"F4", "\x1bOS"},          {"F5", "\x1b[15~"},      {"F6", "\x1b[17~"},
      {"F7", "\x1b[18~"},        {"F8", "\x1b[19~"},        {"F9", "\x1b[20~"},      {"F10", "\x1b[21~"},
      {"F11", "\x1b[23~"},       {"F12", "\x1b[24~"},
  };
  ASSERT_EQ(sequences.size(), named_keys.size()) << "a key of the table without its terminal sequence here";
  const auto decoded = [](const std::string& bytes) {
    KeyDecoder decoder;
    KeyQueue out;
    for (const char b : bytes) decoder.feed(static_cast<std::uint8_t>(b), out);
    decoder.elapsed(KeyDecoder::escape_timeout, out);
    return std::vector<Key>(out.begin(), out.end());
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.name);
    const std::optional<Key> key = key_for(s.name, none);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(decoded(s.bytes), std::vector<Key>{*key});
  }
  // Ctrl with a letter, or with @, is the byte the terminal sends for it.
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    SCOPED_TRACE(std::string("Ctrl+") + letter);
    const std::optional<Key> key = key_for(std::string(1, letter), ctrl);
    ASSERT_TRUE(key.has_value());
    const char byte = static_cast<char>(letter - 'a' + 1);
    // Ctrl+H, Ctrl+M and Ctrl+J are Backspace and Enter to a terminal; the table has them as the bare bytes.
    if (letter == 'h' || letter == 'm' || letter == 'j') continue;
    EXPECT_EQ(decoded(std::string(1, byte)), std::vector<Key>{*key});
  }
  EXPECT_EQ(decoded(std::string(1, '\0')), std::vector<Key>{*key_for("@", ctrl)});
}

}  // namespace
}  // namespace zepmorl
