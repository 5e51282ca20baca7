// The daemon's telnet protocol: what it asks, what it grants and refuses, the
// terminal type and window size it reads, the keys it passes on as a terminal
// would, and the show's bytes made safe for the wire.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/telnet_protocol.hpp"

namespace zepmorl::daemon {
namespace {

using namespace telnet;

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// data is what the visitor typed, reply what goes back to the client. receive() appends to both,
// which the test with split input relies on.
struct Exchange {
  std::string data, reply;
};

// The daemon's opening sent, then what the client says, in one read.
Exchange after(TelnetProtocol& protocol, const std::string& from_client) {
  // Starts empty on each call, so a test sees only what this one read produced, while the protocol
  // keeps its state between calls.
  Exchange e;
  protocol.receive(from_client, e.data, e.reply);
  return e;
}

std::string command(int verb, int option) { return bytes({IAC, verb, option}); }
// Doubles each 255 in the body, as the wire requires: the size 0, 255, 0, 25 goes out as 0, 255,
// 255, 0, 25. Without that the 255 would be read as the start of a command.
std::string sub(std::initializer_list<int> body) {
  std::string out = bytes({IAC, SB});
  for (int b : body) {
    out += static_cast<char>(b);
    if (b == IAC) out += static_cast<char>(IAC);
  }
  return out + bytes({IAC, SE});
}
// Unlike sub(), this doubles nothing, so the text must hold no byte 255. With SEND and an empty
// text it is the daemon's own request for the type.
std::string sub_text(int option, int kind, const std::string& text) {
  return bytes({IAC, SB, option, kind}) + text + bytes({IAC, SE});
}

TEST(TelnetProtocol, OpeningAsksForTypeSizeAndCharacterModeWithEcho) {
  TelnetProtocol protocol;
  // The order is part of what is compared: seven commands of three bytes, 21 in all.
  EXPECT_EQ(protocol.opening(), command(DO, TTYPE) + command(DO, NAWS) + command(WILL, ECHO) + command(WILL, SGA) +
                                    command(DO, SGA) + command(WILL, BINARY) + command(DO, BINARY));
  EXPECT_FALSE(protocol.negotiated());
  // As the wire carries it, whatever the names say: a client knows the numbers only.
  TelnetProtocol fresh;
  EXPECT_EQ(fresh.opening(), bytes({0xFF, 0xFD, 0x18, 0xFF, 0xFD, 0x1F, 0xFF, 0xFB, 0x01, 0xFF, 0xFB, 0x03, 0xFF, 0xFD,
                                    0x03, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00}));
}

TEST(TelnetProtocol, AnswersEachRequestOnceAndRefusesWhatItDoesNotSpeak) {
  struct Case {
    const char* what;
    std::string client;
    std::string reply;
  };
  // Each direction of an option stands on its own: the daemon asks the client for its type, yet
  // answers DO 24 with WONT, and it echoes itself, yet answers WILL ECHO with DONT. Agreement to a
  // request gets no reply, except that WILL TTYPE brings the request for the name. Acknowledging
  // only a change of state is what keeps two ends from answering each other for ever.
  const std::vector<Case> cases = {
      {"agreement to what we asked is not answered", command(WILL, TTYPE) + command(WILL, NAWS) + command(DO, ECHO) +
                                                         command(DO, SGA) + command(WILL, SGA),
       sub_text(TTYPE, SEND, "")},
      {"an offer already agreed raises no second answer (no loop)",
       command(WILL, SGA) + command(WILL, SGA) + command(DO, ECHO) + command(DO, ECHO), ""},
      {"the environment is refused both ways", command(WILL, NEW_ENVIRON) + command(DO, NEW_ENVIRON),
       command(DONT, NEW_ENVIRON) + command(WONT, NEW_ENVIRON)},
      {"every other option is refused", command(WILL, 5) + command(DO, 24) + command(WILL, 1) + command(DO, 200),
       command(DONT, 5) + command(WONT, 24) + command(DONT, 1) + command(WONT, 200)},
      {"a refusal of what we asked is taken without answer", command(WONT, TTYPE) + command(DONT, ECHO), ""},
      {"turning off what was on is acknowledged once", command(DO, ECHO) + command(DONT, ECHO) + command(DONT, ECHO),
       command(WONT, ECHO)},
      {"an option the client may not turn on for itself", command(WILL, ECHO), command(DONT, ECHO)},
      {"an offer after a refusal is agreed to", command(WONT, SGA) + command(WILL, SGA), command(DO, SGA)},
      {"a command that cuts a subnegotiation short is answered", bytes({IAC, SB, TTYPE, IS, 'x'}) + command(DO, 5),
       command(WONT, 5)},
      {"the type asked for as the wire carries it", bytes({0xFF, 0xFB, 0x18}), bytes({0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0})},
  };
  for (const Case& c : cases) {
    TelnetProtocol protocol;
    // The expected replies count the opening's requests as sent: WILL SGA is then an answer to be
    // taken in silence, not a new offer. The opening's bytes themselves are not needed here.
    protocol.opening();
    EXPECT_EQ(after(protocol, c.client).reply, c.reply) << c.what;
  }
}

TEST(TelnetProtocol, NegotiatedOnceTypeAndSizeAreGivenOrRefused) {
  struct Case {
    const char* what;
    std::string client;
    bool negotiated;
  };
  // Only type and size decide this; the rows say nothing about echo or character mode and can
  // still be negotiated. Agreeing is not enough: after WILL the value itself has to arrive, while
  // WONT settles the matter at once. In the wire row 0x00 0x50 is 80 columns and 0x00 0x19 is 25
  // rows.
  const std::vector<Case> cases = {
      {"both given", command(WILL, TTYPE) + sub_text(TTYPE, IS, "XTERM") + command(WILL, NAWS) +
                         sub({NAWS, 0, 80, 0, 25}),
       true},
      {"both given as the wire carries them",
       bytes({0xFF, 0xFB, 0x18, 0xFF, 0xFA, 0x18, 0x00, 'X', 0xFF, 0xF0, 0xFF, 0xFB, 0x1F, 0xFF, 0xFA, 0x1F, 0x00, 0x50,
              0x00, 0x19, 0xFF, 0xF0}),
       true},
      {"both refused", command(WONT, TTYPE) + command(WONT, NAWS), true},
      {"type agreed but not yet sent", command(WILL, TTYPE) + command(WONT, NAWS), false},
      {"size agreed but not yet sent", command(WONT, TTYPE) + command(WILL, NAWS), false},
      {"nothing said", "", false},
  };
  for (const Case& c : cases) {
    TelnetProtocol protocol;
    protocol.opening();
    after(protocol, c.client);
    EXPECT_EQ(protocol.negotiated(), c.negotiated) << c.what;
  }
}

TEST(TelnetProtocol, TerminalTypeIsAPlainLowerCaseNameOrNone) {
  struct Case {
    std::string sent;
    // Empty when the name sent is not to be used.
    std::optional<std::string> type;
  };
  // A name may have up to 64 characters, each printable and not a space: '~' (0x7e) passes, 0x7f
  // does not. A name of 65 is dropped whole and not cut to 64, since a shortened name could be
  // that of another terminal.
  const std::vector<Case> cases = {
      {"XTERM-256COLOR", "xterm-256color"},
      {"ZTERM", "zterm"},
      {"vt100", "vt100"},
      {std::string(64, 'A'), std::string(64, 'a')},
      {std::string(65, 'A'), std::nullopt},
      {std::string(4096, 'A'), std::nullopt},   // cut off as it came, never believed
      {std::string(65536, 'x'), std::nullopt},
      {"../../../etc/passwd", "../../../etc/passwd"},  // kept as text; terminfo is asked only about plain names
      {"xterm\x1b[2J", std::nullopt},
      {"xterm name", std::nullopt},
      {"vt~100", "vt~100"},  // the last printable character
      {"xterm\x7f", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    TelnetProtocol protocol;
    protocol.opening();
    after(protocol, command(WILL, TTYPE) + sub_text(TTYPE, IS, c.sent));
    // The message shows 40 characters at most, because some rows send thousands.
    EXPECT_EQ(protocol.terminal_type(), c.type) << c.sent.substr(0, 40);
    EXPECT_TRUE(after(protocol, command(WONT, NAWS)).reply.empty());
    // A name that was turned down, even an empty one, still counts as an answer. Otherwise a
    // client with an unusable name would never finish negotiating.
    EXPECT_TRUE(protocol.negotiated());
  }
}

TEST(TelnetProtocol, TerminalTypeIsReadOnlyWhenAgreedAndOnlyOnce) {
  TelnetProtocol protocol;
  protocol.opening();
  after(protocol, sub_text(TTYPE, IS, "SNEAKY"));
  EXPECT_EQ(protocol.terminal_type(), std::nullopt) << "read before the client agreed";
  // This subnegotiation has the option byte but no kind after it, unlike the empty name in the
  // test above, which has its IS.
  after(protocol, command(WILL, TTYPE) + sub({TTYPE}));
  EXPECT_FALSE(protocol.negotiated()) << "an answer with nothing in it is no answer";
  // Both names come in one read and the first one stays. The empty message before did not use up
  // the single reading.
  after(protocol, command(WILL, TTYPE) + sub_text(TTYPE, IS, "XTERM") + sub_text(TTYPE, IS, "LINUX"));
  EXPECT_EQ(protocol.terminal_type(), "xterm");
}

TEST(TelnetProtocol, WindowSizeAndItsChanges) {
  struct Case {
    const char* what;
    std::string sizes;
    WindowSize size;
  };
  // Width then height, two bytes each, high byte first: 0, 132 is 132 columns. The body must be
  // exactly four bytes once doubled 255s are undone, so the largest size takes eight on the wire.
  // A message that is dropped leaves the size as it was and does not spoil the next one.
  const std::vector<Case> cases = {
      {"80 x 25", sub({NAWS, 0, 80, 0, 25}), {80, 25}},
      {"0 x 0: not said", sub({NAWS, 0, 0, 0, 0}), {0, 0}},
      {"65535 x 65535, its 255s doubled", sub({NAWS, 255, 255, 255, 255}), {65535, 65535}},
      {"the last of a storm", sub({NAWS, 0, 100, 0, 30}) + sub({NAWS, 0, 132, 0, 50}) + sub({NAWS, 0, 80, 0, 24}),
       {80, 24}},
      {"too short a message is dropped", sub({NAWS, 0, 80, 0}), {0, 0}},
      {"too long a message is dropped", sub({NAWS, 0, 80, 0, 25, 7}), {0, 0}},
      {"a size after an overlong message", sub_text(NAWS, 0, std::string(4096, 'x')) + sub({NAWS, 0, 80, 0, 25}),
       {80, 25}},
  };
  for (const Case& c : cases) {
    TelnetProtocol protocol;
    protocol.opening();
    after(protocol, command(WILL, NAWS) + c.sizes);
    EXPECT_EQ(protocol.window_size(), c.size) << c.what;
    // Three sizes in one read raise a single resize, for the last of them, and 0 x 0 raises none.
    EXPECT_EQ(protocol.take_resize(), c.size != WindowSize{}) << c.what;
    // Taking the resize clears it, so one change is not acted on twice.
    EXPECT_FALSE(protocol.take_resize()) << c.what;
  }
}

TEST(TelnetProtocol, KeysArriveAsATerminalSendsThem) {
  struct Case {
    const char* what;
    bool binary;
    std::string client;
    std::string data;
  };
  // Strings with a NUL in them give their length, or they would end at it: "pa3xyz\r\0Jan\r\0" is
  // 13 bytes. A NUL or LF is swallowed only right after a CR and only once, so CR NUL NUL leaves
  // the CR and one NUL, which is Ctrl+@.
  const std::vector<Case> cases = {
      {"CR NUL is Return", false, std::string("pa3xyz\r\0Jan\r\0", 13), "pa3xyz\rJan\r"},
      {"CR LF is Return", false, "pa3xyz\r\nJan\r\n", "pa3xyz\rJan\r"},
      {"Return, then Ctrl+@", false, std::string("a\r\0\0", 4), std::string("a\r\0", 3)},
      {"a lone LF stays", false, "a\nb", "a\nb"},
      {"IAC IAC is the byte 255", false, bytes({'a', IAC, IAC, 'b'}), bytes({'a', 255, 'b'})},
      {"commands are taken out", false, bytes({'a', IAC, NOP, 'b', IAC, AYT, IAC, GA, 'c'}), "abc"},
      {"interrupt is Ctrl+C", false, bytes({IAC, IP}), "\x03"},
      {"interrupt as the wire carries it", false, bytes({0xFF, 0xF4}), "\x03"},
      {"Ctrl+@ and a lone LF as the first keys", false, std::string("\0\n", 2), std::string("\0\n", 2)},
      {"in binary mode CR NUL is two bytes", true, std::string("\r\0\r\n", 4), std::string("\r\0\r\n", 4)},
      {"keys among negotiation", false, "a" + command(WILL, SGA) + "b" + sub({NAWS, 0, 80, 0, 25}) + "c", "abc"},
  };
  for (const Case& c : cases) {
    TelnetProtocol protocol;
    protocol.opening();
    // WILL BINARY is about what the client sends, so it changes how keys are read. The show's
    // direction is switched by DO BINARY, in the last test.
    if (c.binary) after(protocol, command(WILL, BINARY));
    EXPECT_EQ(after(protocol, c.client).data, c.data) << c.what;
  }
}

TEST(TelnetProtocol, SplitAnywhereItReadsTheSame) {
  // Holds each kind of sequence that a read can cut in two: commands, subnegotiations, a doubled
  // 255 inside the size, CR NUL and IAC IAC, 44 bytes in all.
  const std::string client = command(WILL, TTYPE) + sub_text(TTYPE, IS, "XTERM-DIRECT") + command(WILL, NAWS) +
                             sub({NAWS, 0, 255, 0, 25}) + std::string("pa3xyz\r\0", 8) + bytes({IAC, IAC});
  // Pieces of one byte cut at each boundary there is; the last round passes everything in one
  // read.
  for (std::size_t piece = 1; piece <= client.size(); ++piece) {
    TelnetProtocol protocol;
    protocol.opening();
    // One Exchange for all the pieces, so that what they add up to is compared, including that the
    // type is asked for once.
    Exchange e;
    for (std::size_t at = 0; at < client.size(); at += piece) protocol.receive(client.substr(at, piece), e.data, e.reply);
    EXPECT_EQ(e.data, "pa3xyz\r\xff") << piece;
    EXPECT_EQ(e.reply, sub_text(TTYPE, SEND, "")) << piece;
    EXPECT_EQ(protocol.terminal_type(), "xterm-direct") << piece;
    EXPECT_EQ(protocol.window_size(), (WindowSize{255, 25})) << piece;
  }
}

TEST(TelnetProtocol, AFloodOfCommandsCostsAtMostItsOwnSizeInReplies) {
  TelnetProtocol protocol;
  protocol.opening();
  std::string flood;
  // Even i sends DO, odd i WILL, over options 100 to 199, none of which the daemon speaks. That is
  // 60000 bytes of requests, and each may draw a refusal of three bytes at most.
  for (int i = 0; i < 20000; ++i) flood += command(i % 2 ? WILL : DO, 100 + i % 100);
  flood += std::string(100000, static_cast<char>(IAC));  // a run of IACs: half of them data
  const Exchange e = after(protocol, flood);
  EXPECT_LE(e.reply.size(), 20000u * 3);
  // The 100000 IACs pair up into 50000 data bytes of 255, and none of them brings a reply.
  EXPECT_EQ(e.data, std::string(50000, static_cast<char>(IAC)));
}

TEST(TelnetProtocol, ShowBytesAreMadeSafeForTheWire) {
  struct Case {
    const char* what;
    bool binary;
    std::string show;
    std::string wire;
  };
  // A CR at the end of the input gets its NUL at once and is not held back to see whether an LF
  // follows. So a CR LF handed over in two calls goes out as CR NUL LF; callers that want it
  // unchanged must pass both bytes together.
  const std::vector<Case> cases = {
      {"255 is doubled", false, bytes({'a', 255}), bytes({'a', IAC, IAC})},
      {"a lone CR gets its NUL", false, "\ra", std::string("\r\0a", 3)},
      {"a CR at the end gets its NUL", false, "a\r", std::string("a\r\0", 3)},
      {"CR LF stays", false, "a\r\nb", "a\r\nb"},
      {"in binary mode CR goes alone", true, "\ra", "\ra"},
      {"in binary mode 255 is still doubled", true, bytes({255}), bytes({IAC, IAC})},
  };
  for (const Case& c : cases) {
    TelnetProtocol protocol;
    protocol.opening();
    // DO BINARY is the client's agreement to receive binary, which lifts the rule for CR. The
    // doubling of 255 stays, because IAC keeps its meaning in binary mode.
    if (c.binary) after(protocol, command(DO, BINARY));
    std::string wire;
    protocol.encode(c.show, wire);
    EXPECT_EQ(wire, c.wire) << c.what;
  }
}

}  // namespace
}  // namespace zepmorl::daemon
