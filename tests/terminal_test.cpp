// The terminal device in this process, on pipes: how it turns bytes into keys
// as time passes, and how it ends when input does.

#include "terminal/terminal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace zepmorl {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read_end = fds[0], write_end = fds[1];
  }
  ~Pipe() {
    close_writer();
    close(read_end);
  }
  void write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::write(write_end, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_writer() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
};

// One sequence cut by the end of a read: the rest waits in the buffer while
// the show deals with the first part, however long that takes.
TEST(TerminalKeys, ASequenceThatCameInOnePieceIsOneKeyHoweverLateItsRestIsRead) {
  Pipe in, out;
  in.write_all(std::string(4095, 'a') + "\x1b[D");
  Terminal terminal(in.read_end, out.write_end);
  KeyQueue keys;
  terminal.wait_for_key(keys);
  ASSERT_EQ(keys.size(), 4095u) << "the first read should end after the Esc";
  std::this_thread::sleep_for(4 * KeyDecoder::escape_timeout);
  keys.clear();
  terminal.wait_for_key(keys);
  EXPECT_EQ(keys, KeyQueue{Key::special(scan::left)});
}

TEST(TerminalKeys, ALoneEscapeIsAKeyOnceNothingFollowsInTime) {
  Pipe in, out;
  in.write_all("\x1b");
  Terminal terminal(in.read_end, out.write_end);
  KeyQueue keys;
  terminal.wait_for_key(keys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.front(), Key::character(ascii::esc));
}

TEST(TerminalKeys, AtTheEndOfInputTheKeysReadStillCountThenWaitingForOneThrows) {
  Pipe in, out;
  in.write_all("x\x1b");
  in.close_writer();
  Terminal terminal(in.read_end, out.write_end);
  KeyQueue keys;
  terminal.wait_for_key(keys);
  // A pause still lasts its time with no input left to read.
  const auto start = terminal.now();
  terminal.sleep_until(start + 50ms, keys);
  EXPECT_GE(terminal.now() - start, 50ms);
  terminal.wait_for_key(keys);
  EXPECT_EQ(keys, (KeyQueue{Key::character('x'), Key::character(ascii::esc)}));
  keys.clear();
  EXPECT_THROW(terminal.wait_for_key(keys), InputEnded);
}

}  // namespace
}  // namespace zepmorl
