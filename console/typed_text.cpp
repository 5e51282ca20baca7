#include "console/typed_text.hpp"

#include "console/cp437.hpp"

namespace zepmorl {

int queue_typed_text(std::string_view utf8, KeyQueue& keys) {
  int refused = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto code_point = cp437::detail::next_code_point(utf8, i);
    // Controls come as keys of their own (Enter, Tab, ...), never inside text.
    const auto byte = code_point && *code_point >= 0x20 ? cp437::from_unicode(*code_point) : std::nullopt;
    if (byte) keys.push_back(Key::character(*byte));
    else ++refused;
  }
  return refused;
}

}  // namespace zepmorl
