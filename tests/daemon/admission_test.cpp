// The caps on visitors, and the line that turns one away in each protocol.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon/admission.hpp"
#include "daemon/refusal.hpp"

namespace zepmorl::daemon {
namespace {

Source from(const std::string& address) {
  sockaddr_storage peer{};
  if (address.find(':') == std::string::npos) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(peer);
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
  }
  return *source_of(peer);
}

TEST(Admission, SourcesAreIPv4AddressesAndIPv6Slash64s) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},  // IPv4 on a dual-stack socket
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(from(c.a) == from(c.b), c.same) << c.a << " " << c.b;
  // A Unix socket peer has no IP address to count by, so it yields no source.
  sockaddr_storage unix_peer{};
  unix_peer.ss_family = AF_UNIX;
  EXPECT_FALSE(source_of(unix_peer).has_value());
}

TEST(Admission, CapsHoldOverallAndPerSourceAndPlacesComeBack) {
  // Five places overall, two per source. Each ticket holds one place until it is destroyed, so the
  // vector decides who is still visiting.
  Admission admission(5, 2);
  std::vector<std::unique_ptr<Admission::Ticket>> held;
  held.push_back(admission.admit(from("192.0.2.1")));
  held.push_back(admission.admit(from("192.0.2.1")));
  EXPECT_EQ(admission.admit(from("192.0.2.1")), nullptr) << "a third from one address";
  held.push_back(admission.admit(from("2001:db8::1")));
  held.push_back(admission.admit(from("2001:db8::2")));
  EXPECT_EQ(admission.admit(from("2001:db8::3")), nullptr) << "a third from one /64";
  held.push_back(admission.admit(from("198.51.100.7")));
  // The null checks wait until here because push_back takes a null ticket without complaint.
  for (const auto& ticket : held) ASSERT_NE(ticket, nullptr);
  // This source holds no place yet, so only the overall cap of five can refuse it.
  EXPECT_EQ(admission.admit(from("203.0.113.9")), nullptr) << "past the overall cap";
  EXPECT_EQ(admission.visitors(), 5);
  held.erase(held.begin());
  // The ticket admitted here is a temporary that dies at the end of the statement, so the count
  // goes to 5 and back to 4.
  EXPECT_NE(admission.admit(from("192.0.2.1")), nullptr) << "a place freed at that source";
  EXPECT_EQ(admission.visitors(), 4);
  held.clear();
  EXPECT_EQ(admission.visitors(), 0);

  {
    SCOPED_TRACE("a place given back is one place");
    Admission two_each(5, 2);
    auto first = two_each.admit(from("192.0.2.1"));
    const auto second = two_each.admit(from("192.0.2.1"));
    // One of two places is returned, so exactly one more visitor fits; forgetting the source's
    // other ticket would let a fourth request in.
    first.reset();
    const auto third = two_each.admit(from("192.0.2.1"));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(two_each.admit(from("192.0.2.1")), nullptr) << "two held from there again";
  }

  SCOPED_TRACE("one per source");
  Admission one_each(5, 1);
  const auto first = one_each.admit(from("192.0.2.1"));
  ASSERT_NE(first, nullptr);
  // Repeated because a refusal that wrongly lowered the source's count would show only on the next
  // try.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Set afresh on every try, so a reason left from the previous one cannot satisfy the check.
    Admission::Refused why = Admission::Refused::none;
    EXPECT_EQ(one_each.admit(from("192.0.2.1"), &why), nullptr) << "a refusal does not free the place, try " << attempt;
    EXPECT_EQ(why, Admission::Refused::source);
  }
  EXPECT_EQ(one_each.visitors(), 1);
}

// Read as an SSH client reads it before the key exchange: the packet's length,
// its padding's, then SSH_MSG_DISCONNECT with its reason, its description
// and an empty language tag, for lines of every length modulo the block of 8.
TEST(Refusal, SshRefusalIsAnIdentificationAndAWholeDisconnectPacket) {
  std::vector<std::string> lines = {full_message};
  // Sizes 0 to 7 cover every remainder modulo 8, and the 300 below needs more than one byte of the
  // length field.
  for (std::size_t size = 0; size < 8; ++size) lines.push_back(std::string(size, 'r'));
  lines.push_back(std::string(300, 'r'));
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.size());
    const std::string said = ssh_refusal(line);
    const std::string identification = "SSH-2.0-zepmorl\r\n";
    ASSERT_EQ(said.substr(0, identification.size()), identification);
    const std::string packet = said.substr(identification.size());
    ASSERT_GE(packet.size(), 16u);
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(packet.at(i)); };
    const auto u32 = [&](std::size_t i) {
      // Big-endian, highest byte first: 00 00 01 2C reads as 300.
      return std::uint32_t{byte(i)} << 24 | std::uint32_t{byte(i + 1)} << 16 | std::uint32_t{byte(i + 2)} << 8 | byte(i + 3);
    };
    // The length field does not count its own four bytes.
    EXPECT_EQ(u32(0) + 4, packet.size());
    EXPECT_EQ(packet.size() % 8, 0u);
    // Padding has to be at least 4 and bring the packet to a multiple of 8. An empty line takes 18
    // bytes before padding, so the least is 6, for 24 in all; a line of 3 takes 21, where 3 would
    // be too few, so the least is 11, for 32.
    const std::size_t padding = byte(4);
    EXPECT_GE(padding, 4u);
    EXPECT_EQ(byte(5), 1) << "SSH_MSG_DISCONNECT";
    EXPECT_EQ(u32(6), 12u) << "SSH_DISCONNECT_TOO_MANY_CONNECTIONS";
    ASSERT_EQ(u32(10), line.size()) << "the description's length";
    EXPECT_EQ(packet.substr(14, line.size()), line);
    EXPECT_EQ(u32(14 + line.size()), 0u) << "no language tag";
    // The fixed part is 14 bytes: length 4, padding length 1, message type 1, reason 4,
    // description length 4. The line follows, then 4 bytes for the empty language tag's length.
    EXPECT_EQ(14 + line.size() + 4 + padding, packet.size()) << "the padding ends the packet";
    EXPECT_EQ(packet.substr(packet.size() - padding), std::string(padding, '\0'));
  }
  EXPECT_EQ(telnet_refusal(full_message), std::string(full_message) + "\r\n");
}

}  // namespace
}  // namespace zepmorl::daemon
