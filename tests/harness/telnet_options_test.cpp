// The telnet client's side of the option talk, as both the serving tests and
// the load benchmark speak it to the stock daemon.

#include "harness/telnet_wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zepmorl {
namespace {

using testing::TelnetOptions;

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
// ECHO and SEND are both 1; the place in the message tells them apart. An option follows a verb or
// SB, while SEND and IS follow the option inside a subnegotiation.
constexpr int ECHO = 1, TTYPE = 24, NAWS = 31, NEW_ENVIRON = 39, SEND = 1, IS = 0;

TEST(TelnetOptions, AnswersWhatTheDaemonAsksAndPassesTheShowsBytes) {
  // Each case gives the daemon's bytes and the two streams expected from them. In the
  // environment's answer 0 opens a VAR, 3 a USERVAR, and 1 the value after a name. Where the
  // environment is refused, the SEND that follows gets no answer, so WONT is the only reply. The
  // last case shows that a request for the type is answered even with no DO before it.
  const struct {
    const char* name;
    bool offers_environment;
    std::string from_daemon;
    std::string text;
    std::string replies;
  } cases[] = {
      {"plain text passes", true, "Hoi Jan,\r\n", "Hoi Jan,\r\n", ""},
      {"a doubled IAC is one 255 in the text", true, bytes({'a', IAC, IAC, 'b'}), bytes({'a', 255, 'b'}), ""},
      {"the terminal type is offered, then sent when asked", true,
       bytes({IAC, DO, TTYPE, IAC, SB, TTYPE, SEND, IAC, SE}), "",
       bytes({IAC, WILL, TTYPE, IAC, SB, TTYPE, IS}) + "XTERM-256COLOR" + bytes({IAC, SE})},
      {"the window is 80 x 25", true, bytes({IAC, DO, NAWS}), "",
       bytes({IAC, WILL, NAWS, IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE})},
      {"an option it does not do is refused", true, bytes({IAC, DO, ECHO}), "", bytes({IAC, WONT, ECHO})},
      {"what the daemon will do, it may", true, bytes({IAC, WILL, ECHO}), "", bytes({IAC, DO, ECHO})},
      {"a DONT needs no answer", true, bytes({IAC, DONT, ECHO, 'x'}), "x", ""},
      {"the environment, as VAR and as USERVAR, when offered", true,
       bytes({IAC, DO, NEW_ENVIRON, IAC, SB, NEW_ENVIRON, SEND, IAC, SE}), "",
       bytes({IAC, WILL, NEW_ENVIRON, IAC, SB, NEW_ENVIRON, IS, 0}) + "USER" + bytes({1}) + "root" + bytes({3}) +
           "USER" + bytes({1}) + "root" + bytes({IAC, SE})},
      {"the environment refused when not offered", false,
       bytes({IAC, DO, NEW_ENVIRON, IAC, SB, NEW_ENVIRON, SEND, IAC, SE}), "", bytes({IAC, WONT, NEW_ENVIRON})},
      {"text on both sides of a subnegotiation", true, bytes({'a', IAC, SB, TTYPE, SEND, IAC, SE, 'b'}), "ab",
       bytes({IAC, SB, TTYPE, IS}) + "XTERM-256COLOR" + bytes({IAC, SE})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TelnetOptions options;
    options.offers_environment = c.offers_environment;
    // The variable is set in every case, so offers_environment alone decides whether it is sent.
    options.environment = {{"USER", "root"}};
    std::string text, replies;
    // Bytes go in one at a time, so the object must remember where it is inside a command. The
    // cast to unsigned char keeps IAC at 255; a signed char would give -1.
    for (char ch : c.from_daemon) options.take(static_cast<unsigned char>(ch), text, replies);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(replies, c.replies);
  }
}

TEST(TelnetOptions, TellsWhenTheTerminalTypeWasAskedAndSendsItsOwn) {
  TelnetOptions options;
  // The name has to be set before the daemon asks, because the answer is written while the closing
  // SE of the request is taken.
  options.terminal_type = "XTERM-DIRECT";
  std::string text, replies;
  for (char ch : bytes({IAC, DO, TTYPE})) options.take(static_cast<unsigned char>(ch), text, replies);
  EXPECT_FALSE(options.terminal_type_asked()) << "offering it is not being asked";
  // This drops the WILL TTYPE from the offer, so the last comparison sees only the answer to SEND.
  replies.clear();
  for (char ch : bytes({IAC, SB, TTYPE, SEND, IAC, SE})) options.take(static_cast<unsigned char>(ch), text, replies);
  EXPECT_TRUE(options.terminal_type_asked());
  EXPECT_EQ(replies, bytes({IAC, SB, TTYPE, IS}) + "XTERM-DIRECT" + bytes({IAC, SE}));
}

}  // namespace
}  // namespace zepmorl
