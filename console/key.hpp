#pragma once
// A key as the console hands it on: one code page 437 character, or a zero and
// the PC scan code of a special key.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zepmorl {

namespace scan {
inline constexpr std::uint8_t ctrl_at = 0x03;  // a NUL typed (Ctrl+@, Ctrl+Space)
inline constexpr std::uint8_t f1 = 0x3B;       // F1-F10 are 0x3B-0x44
inline constexpr std::uint8_t home = 0x47;
inline constexpr std::uint8_t up = 0x48;
inline constexpr std::uint8_t page_up = 0x49;
inline constexpr std::uint8_t left = 0x4B;
inline constexpr std::uint8_t right = 0x4D;
inline constexpr std::uint8_t end = 0x4F;
inline constexpr std::uint8_t down = 0x50;
inline constexpr std::uint8_t page_down = 0x51;
inline constexpr std::uint8_t insert = 0x52;
inline constexpr std::uint8_t del = 0x53;
inline constexpr std::uint8_t f11 = 0x85;
inline constexpr std::uint8_t f12 = 0x86;
}  // namespace scan

namespace ascii {
inline constexpr std::uint8_t ctrl_c = 0x03;
inline constexpr std::uint8_t backspace = 0x08;
inline constexpr std::uint8_t tab = 0x09;
inline constexpr std::uint8_t enter = 0x0D;
inline constexpr std::uint8_t esc = 0x1B;
}  // namespace ascii

struct Key {
  std::uint8_t ch = 0;    // 0 for a special key
  std::uint8_t scan = 0;  // the scan code of a special key

  static constexpr Key character(std::uint8_t c) { return {c, 0}; }
  static constexpr Key special(std::uint8_t code) { return {0, code}; }
  constexpr bool is_special() const { return ch == 0; }
  friend constexpr bool operator==(const Key&, const Key&) = default;
};

// Keys typed and not yet read, oldest first. Holds no memory while empty, as
// most of a show is (a std::deque takes half a kilobyte at once, in every
// visitor of a crowd); keys read are dropped from the front in batches.
class KeyQueue {
 public:
  using value_type = Key;
  using iterator = std::vector<Key>::iterator;
  using const_iterator = std::vector<Key>::const_iterator;

  KeyQueue() = default;
  KeyQueue(std::initializer_list<Key> keys) : keys_(keys) {}
  template <class It>
  KeyQueue(It first, It last) : keys_(first, last) {}

  bool empty() const { return head_ == keys_.size(); }
  std::size_t size() const { return keys_.size() - head_; }
  // The keys it has room for: what it costs a visitor.
  std::size_t capacity() const { return keys_.capacity(); }
  const Key& front() const { return keys_[head_]; }
  const Key& back() const { return keys_.back(); }
  const Key& operator[](std::size_t i) const { return keys_[head_ + i]; }
  void push_back(Key key) { keys_.push_back(key); }
  void pop_front() {
    ++head_;
    if (head_ == keys_.size()) clear();
    else if (head_ >= 64 && 2 * head_ >= keys_.size()) compact();
  }
  void clear() {
    // A long paste's room is given back once it has been read.
    if (keys_.capacity() > 64) std::vector<Key>().swap(keys_);
    keys_.clear();
    head_ = 0;
  }
  iterator begin() { return keys_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return keys_.end(); }
  const_iterator begin() const { return keys_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return keys_.end(); }
  template <class It>
  void insert(const_iterator at, It first, It last) {
    keys_.insert(at, first, last);
  }
  friend bool operator==(const KeyQueue& a, const KeyQueue& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  void compact() {
    keys_.erase(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  std::vector<Key> keys_;
  std::size_t head_ = 0;
};

// Keys typed ahead are kept up to a long paste's worth; past that they are
// dropped with a beep, as the PC's keyboard buffer did when it was full.
inline constexpr std::size_t max_keys_ahead = 4096;

}  // namespace zepmorl
