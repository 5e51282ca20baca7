/*
 * Feeds UTF-8 text to queue_typed_text and checks two results for each case: the code page 437
 * bytes left in the key queue, and the returned number of refused characters.
 */
#include "console/typed_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zepmorl {
namespace {

struct TypedCase {
  const char* name;
  std::string utf8;
  std::string keys;  // code page 437 bytes
  // Counted per character, not per byte: the four-byte emoji adds 1, as does the lone lead byte
  // that ends the malformed case.
  int refused;
};

class TypedText : public ::testing::TestWithParam<TypedCase> {};

TEST_P(TypedText, GivesCodePageKeysAndCountsTheRefused) {
  const TypedCase& c = GetParam();
  KeyQueue keys;
  EXPECT_EQ(queue_typed_text(c.utf8, keys), c.refused);
  std::string got;
  for (const Key& key : keys) {
    // Only character keys can be compared as text, so a special key ends the case here.
    ASSERT_FALSE(key.is_special());
    got += static_cast<char>(key.ch);
  }
  EXPECT_EQ(got, c.keys);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TypedText,
    ::testing::Values(TypedCase{"Ascii", "pa3xyz", "pa3xyz", 0},
                      TypedCase{"BlanksAreText", "c qd3vtw", "c qd3vtw", 0},
                      TypedCase{"AccentsAndBoxGlyphs", "é─ß", "\x82\xC4\xE1", 0},
                      TypedCase{"NoFormInTheCodePage", "a€b", "ab", 1},
                      TypedCase{"ControlsAreNotText", "a\rb\x1b", "ab", 2},
                      TypedCase{"Malformed", "a\xC3", "a", 1},
                      TypedCase{"Emoji", "\xF0\x9F\x98\x80x", "x", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zepmorl
