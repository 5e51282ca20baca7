// The PROXY header parser: whole headers of both versions, every prefix of one
// waiting for more, what is refused, and the ranges trusted with a header.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>

#include "daemon/proxy_protocol.hpp"
#include "daemon/visit_record.hpp"

namespace zepmorl::daemon {
namespace {

using Status = ProxyHeader::Status;

// Takes ints so that values such as 0xff need no cast in the tables, and appends them one at a
// time, so a zero byte is kept like the rest. A plain string literal converted to std::string
// would end at its first NUL.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

// Holds a NUL at its fifth byte, which is why it is built from numbers and not from a literal.
const std::string signature = bytes({0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a});

// Puts a whole version 2 header together: signature, the two bytes given, the body's length high
// byte first, then the body. The length counts the body only: 12 bytes of addresses and a 303-byte
// extension make 315, sent as 0x01 0x3b. Only bodies of up to 65535 bytes fit the two length
// bytes.
std::string v2(int version_command, int family_transport, const std::string& body) {
  return signature + bytes({version_command, family_transport, static_cast<int>(body.size() >> 8),
                            static_cast<int>(body.size() & 0xff)}) +
         body;
}

// Source address, destination address, source port, destination port, 12 bytes in all. The source
// port 0xc822 is 200 * 256 + 34 = 51234, the one the tables expect.
const std::string v2_tcp4_body = bytes({203, 0, 113, 7, 192, 0, 2, 1, 0xc8, 0x22, 0x00, 0x17});
// The same order with 16-byte addresses: 16 + 16 + 2 + 2 = 36 bytes.
const std::string v2_tcp6_body = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
                                        0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                        0xc8, 0x22, 0x00, 0x16});

// The span only views the text, so the string has to live until the parser returns; a temporary
// passed in by a test does.
ProxyHeader parse(const std::string& text) {
  return parse_proxy_header(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Turns a header with no source into "own", so that one text column in the table covers both
// outcomes.
std::string source_text(const ProxyHeader& header) { return header.source ? address_text(*header.source) : "own"; }

TEST(ProxyProtocol, WholeHeadersGiveTheVisitorsAddressAndTheirLength) {
  struct Case {
    const char* name;
    std::string header;
    std::string source;  // "own": the connection's own peer
  };
  const std::string tlv = bytes({0x04, 0x00, 0x02, 0xaa, 0xbb});  // a NOOP extension after the addresses
  const std::string long_tlv = bytes({0x04, 0x01, 0x2c}) + std::string(300, 'x');  // its length's high byte counts
  // The limits are met exactly here. "PROXY UNKNOWN " is 14 bytes, so 14 + 91 + 2 gives the
  // 107-byte line; 12 address bytes, 3 of extension head and max_proxy_v2_body - 15 of filler give
  // the longest body. That extension states its own length as 0x0ff1, 4081, so a change of the
  // constant means a change of those two bytes too.
  const Case cases[] = {
      {"v1 TCP4", "PROXY TCP4 203.0.113.7 192.0.2.1 51234 23\r\n", "203.0.113.7:51234"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 51234 22\r\n", "[2001:db8::7]:51234"},
      {"v1 TCP6 with an IPv4-mapped source", "PROXY TCP6 ::ffff:203.0.113.7 ::1 1 22\r\n", "[::ffff:203.0.113.7]:1"},
      {"v1 port 0 and 65535", "PROXY TCP4 203.0.113.7 192.0.2.1 0 65535\r\n", "203.0.113.7:0"},
      {"v1 ports of every digit", "PROXY TCP4 203.0.113.7 192.0.2.1 60789 12345\r\n", "203.0.113.7:60789"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", "own"},
      {"v1 UNKNOWN with what follows it ignored", "PROXY UNKNOWN ff::1 ff::2 1 2\r\n", "own"},
      {"v1 of 107 bytes with its CR LF, the longest", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", "own"},
      {"v2 PROXY TCP4", v2(0x21, 0x11, v2_tcp4_body), "203.0.113.7:51234"},
      {"v2 PROXY TCP6", v2(0x21, 0x21, v2_tcp6_body), "[2001:db8::7]:51234"},
      {"v2 PROXY TCP4 with an extension", v2(0x21, 0x11, v2_tcp4_body + tlv), "203.0.113.7:51234"},
      {"v2 PROXY TCP4 with an extension of 300 bytes", v2(0x21, 0x11, v2_tcp4_body + long_tlv), "203.0.113.7:51234"},
      {"v2 of the longest body the daemon takes",
       v2(0x21, 0x11, v2_tcp4_body + bytes({0x04, 0x0f, 0xf1}) + std::string(max_proxy_v2_body - 15, 'x')),
       "203.0.113.7:51234"},
      {"v2 LOCAL (a balancer's check)", v2(0x20, 0x00, ""), "own"},
      {"v2 LOCAL with addresses ignored", v2(0x20, 0x11, v2_tcp4_body), "own"},
      {"v2 PROXY UNSPEC", v2(0x21, 0x00, ""), "own"},
      {"v2 PROXY over a unix socket", v2(0x21, 0x31, std::string(216, 'x')), "own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The visitor's own bytes follow at once and are no part of the header.
    const ProxyHeader header = parse(c.header + "SSH-2.0-client\r\n");
    // Length and source mean something only in a complete header, so a failure here ends the test
    // and prints the parser's reason.
    ASSERT_EQ(header.status, Status::complete) << header.why;
    // The length tells where the visitor's bytes begin: for "PROXY UNKNOWN\r\n" it must be 15,
    // though 31 bytes were passed. Ignored addresses and extensions are still counted.
    EXPECT_EQ(header.length, c.header.size());
    EXPECT_EQ(source_text(header), c.source);
  }
}

TEST(ProxyProtocol, EveryPartOfAHeaderWaitsForTheRest) {
  // The second header is 16 + 36 + 4 = 56 bytes. Its last prefixes hold both addresses whole and
  // lack only part of the extension, so the parser has to wait for the stated length, not just for
  // the addresses.
  for (const std::string& header : {std::string("PROXY TCP4 203.0.113.7 192.0.2.1 51234 23\r\n"),
                                    v2(0x21, 0x21, v2_tcp6_body + bytes({0x04, 0x00, 0x01, 0x00}))}) {
    // Starts at 0, since no bytes at all is also a reason to wait and not to refuse.
    for (std::size_t n = 0; n < header.size(); ++n) {
      SCOPED_TRACE(std::to_string(n) + " bytes of a " + std::to_string(header.size()) + "-byte header");
      EXPECT_EQ(parse(header.substr(0, n)).status, Status::need_more);
    }
  }
}

TEST(ProxyProtocol, WhatIsNotAGoodHeaderIsRefused) {
  struct Case {
    const char* name;
    // Hides the function bytes() inside Case only; the table below is outside it and still calls
    // the function.
    std::string bytes;
  };
  // 41 + 70 = 111 bytes without a CR LF, already past the 107 a line may have, so waiting for more
  // would be wrong.
  std::string long_v1 = "PROXY TCP4 203.0.113.7 192.0.2.1 51234 23" + std::string(70, ' ');
  // Many rows miss a good header by one step: 14 + 92 + 2 = 108 bytes, an 11-byte TCP4 body, a
  // 215-byte unix one. The unknown family comes also with 216 bytes, so that a short body cannot
  // be the reason it is refused. The overlong v2 states 0x1001, 4097 bytes, and sends none of
  // them: it must be refused from its first 16 bytes.
  const Case cases[] = {
      {"an SSH client's first line", "SSH-2.0-OpenSSH_9.2\r\n"},
      {"a telnet client's negotiation", bytes({0xff, 0xfb, 0x18})},
      {"a lower-case v1", "proxy TCP4 203.0.113.7 192.0.2.1 1 2\r\n"},
      {"a v1 line of another word", "PROXZ TCP4 203.0.113.7 192.0.2.1 1 2\r\n"},
      {"v1 over UDP", "PROXY UDP4 203.0.113.7 192.0.2.1 1 2\r\n"},
      {"v1 with a word missing", "PROXY TCP4 203.0.113.7 192.0.2.1 1\r\n"},
      {"v1 with two spaces", "PROXY TCP4  203.0.113.7 192.0.2.1 1 2\r\n"},
      {"v1 TCP4 with an IPv6 address", "PROXY TCP4 2001:db8::7 192.0.2.1 1 2\r\n"},
      {"v1 TCP6 with an IPv4 address", "PROXY TCP6 203.0.113.7 2001:db8::1 1 2\r\n"},
      {"v1 with an octet past 255", "PROXY TCP4 203.0.113.256 192.0.2.1 1 2\r\n"},
      {"v1 with a port past 65535", "PROXY TCP4 203.0.113.7 192.0.2.1 65536 2\r\n"},
      {"v1 with a port's leading zero", "PROXY TCP4 203.0.113.7 192.0.2.1 01 2\r\n"},
      {"v1 with a signed port", "PROXY TCP4 203.0.113.7 192.0.2.1 +1 2\r\n"},
      {"v1 with a letter in a port", "PROXY TCP4 203.0.113.7 192.0.2.1 2a 2\r\n"},
      {"v1 with a port left out", "PROXY TCP4 203.0.113.7 192.0.2.1  2\r\n"},
      {"v1 ending in a bare LF", "PROXY TCP4 203.0.113.7 192.0.2.1 1 2\n"},
      {"v1 with a CR inside", "PROXY TCP4 203.0.113.7\r192.0.2.1 1 2\r\n"},
      {"v1 with a NUL inside", "PROXY TCP4 203.0.113.7" + bytes({0}) + "192.0.2.1 1 2\r\n"},
      {"v1 UNKNOWN with a CR inside", "PROXY UNKNOWN \rx\r\n"},
      {"v1 with no end in 107 bytes", long_v1 + std::string(10, ' ')},
      {"v1 of 108 bytes with its CR LF", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"},
      {"v2 of version 1", v2(0x11, 0x11, v2_tcp4_body)},
      {"v2 with an unknown command", v2(0x22, 0x11, v2_tcp4_body)},
      {"v2 over UDP", v2(0x21, 0x12, v2_tcp4_body)},
      {"v2 of an unknown family", v2(0x21, 0x41, v2_tcp4_body)},
      {"v2 of an unknown family, as long as a unix one", v2(0x21, 0x41, std::string(216, 'x'))},
      {"v2 TCP4 too short for its addresses", v2(0x21, 0x11, v2_tcp4_body.substr(0, 11))},
      {"v2 TCP6 too short for its addresses", v2(0x21, 0x21, v2_tcp4_body)},
      {"v2 unix too short for its addresses", v2(0x21, 0x31, std::string(215, 'x'))},
      {"v2 longer than the daemon takes", signature + bytes({0x21, 0x11, 0x10, 0x01})},
      {"a broken v2 signature", signature.substr(0, 11) + "X" + bytes({0x21, 0x11, 0, 12}) + v2_tcp4_body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyHeader header = parse(c.bytes);
    EXPECT_EQ(header.status, Status::refused);
    EXPECT_FALSE(header.why.empty());
    // A refused header must not leave an address behind, even where its source was readable, as in
    // the row with a source port past 65535 or a bad destination port.
    EXPECT_FALSE(header.source);
  }
}

sockaddr_storage address(const char* text) {
  sockaddr_storage storage{};
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
    storage.ss_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr), 1) << text;
    storage.ss_family = AF_INET6;
  }
  return storage;
}

TEST(ProxyProtocol, TrustedRangesMatchTheirAddressesOnly) {
  struct Case {
    const char* range;
    const char* address;
    bool in;
  };
  // The /23 rows end inside a byte: 4, 5 and 6 are 100, 101 and 110 in binary, and the prefix
  // leaves out only the last bit of that byte, so 5 is in and 6 is out. 0x2001 and 0xa001 differ
  // in their top bit alone.
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // the bits past the prefix do not count
      {"192.168.4.0/23", "192.168.5.255", true},
      {"192.168.4.0/23", "192.168.6.0", false},
      {"0.0.0.0/0", "203.0.113.7", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 range holds no IPv6 address
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},  // an IPv4 peer on a dual-stack socket
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/32", "a001:db8::1", false},  // the first bit counts too
      {"fd00::1/128", "fd00::1", true},
      {"fd00::1/128", "fd00::2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " and " + c.address);
    const auto range = AddressRange::parse(c.range);
    // Parsing may give nothing, and the next line dereferences the result.
    ASSERT_TRUE(range);
    EXPECT_EQ(range->contains(address(c.address)), c.in);
  }
  // A prefix of 0 compares no address bits, so only the check of the family can keep this peer
  // out.
  sockaddr_storage unix_peer{};
  unix_peer.ss_family = AF_UNIX;
  EXPECT_FALSE(AddressRange::parse("0.0.0.0/0")->contains(unix_peer)) << "a peer of no address is in no range";
  EXPECT_FALSE(AddressRange::parse("::/0")->contains(unix_peer));
  // The prefix must be plain digits within the family's 32 or 128 bits. "0008" is refused although
  // its value would fit, and a host name is not accepted in place of an address.
  for (const char* bad : {"", "10.0.0.0/", "10.0.0.0/33", "2001:db8::/129", "10.0.0.0/-1", "10.0.0.0/8x",
                          "example.org/24", "10.0.0/8", "10.0.0.0/0008"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AddressRange::parse(bad));
  }
}

}  // namespace
}  // namespace zepmorl::daemon
