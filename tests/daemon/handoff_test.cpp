// The messages between the front and its workers: each kind back as it went,
// and what is not a whole message of this version refused, not misread; and
// the socket they go over, a connection passed beside a visit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/control_socket.hpp"
#include "daemon/handoff.hpp"

namespace zepmorl::daemon {
namespace {

// Any family but AF_INET6 gives an IPv4 visitor. Address and port are in network byte order, as a
// socket would report them.
Message a_visit(int family) {
  Message m;
  m.kind = MessageKind::visit;
  // Eight different bytes, so an id that came back reversed or cut short could not compare equal.
  m.visit.id = 0x0102030405060708;
  m.visit.protocol = Protocol::ssh;
  m.visit.arrived_ns = 987'654'321'000;
  m.visit.proxied = true;
  if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(m.visit.visitor);
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
    v6.sin6_port = htons(51234);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(m.visit.visitor);
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "203.0.113.7", &v4.sin_addr);
    v4.sin_port = htons(40000);
  }
  return m;
}

// All three strings are filled and the numbers differ from one another, so a field written in
// another's place shows. The tests that need a damaged or unusual end start from this one and
// change a field.
Message an_end() {
  Message m;
  m.kind = MessageKind::ended;
  m.end.id = 42;
  m.end.ending = Ending::idle;
  m.end.bytes_sent = 48'213;
  m.end.columns = 132;
  m.end.rows = 43;
  m.end.terminal_type = "xterm-256color";
  m.end.form = "xterm256-utf8";
  m.end.detail = "no key came";
  m.end.first_byte_ns = 1'250'000;
  return m;
}

TEST(Handoff, EachKindComesBackAsItWent) {
  const Message v4 = a_visit(AF_INET), v6 = a_visit(AF_INET6), end = an_end();
  Message no_type = an_end();
  // No type at all is not the same as an empty one: the optional itself has to come back unset.
  // The -1 below checks that the number keeps its sign.
  no_type.end.terminal_type.reset();
  no_type.end.first_byte_ns = -1;
  Message direct = a_visit(AF_INET);
  direct.visit.proxied = false;
  direct.visit.protocol = Protocol::telnet;
  Message largest = an_end();
  // The largest size that is accepted; 65536 is refused further down.
  largest.end.columns = largest.end.rows = 65535;
  Message lag;
  lag.kind = MessageKind::lag;
  // Compared for exact equality below, so the number has to travel with all its bits and not as
  // rounded text.
  lag.lag_seconds = 0.00125;
  for (const Message& sent : {v4, v6, direct, end, no_type, largest, lag, order(MessageKind::ready),
                              order(MessageKind::drain), order(MessageKind::stop)}) {
    SCOPED_TRACE(static_cast<int>(sent.kind));
    const std::string bytes = encode(sent);
    EXPECT_LE(bytes.size(), max_message_bytes);
    const auto got = decode(bytes);
    ASSERT_TRUE(got);
    // Every field is compared for every kind. Those a kind does not use must come back as a new
    // Message has them, so nothing stray is filled in by decode.
    EXPECT_EQ(got->kind, sent.kind);
    EXPECT_EQ(got->visit.id, sent.visit.id);
    EXPECT_EQ(got->visit.protocol, sent.visit.protocol);
    EXPECT_EQ(got->visit.arrived_ns, sent.visit.arrived_ns);
    EXPECT_EQ(got->visit.proxied, sent.visit.proxied);
    // The whole storage is compared, with the bytes behind the address that its family does not
    // use.
    EXPECT_EQ(std::memcmp(&got->visit.visitor, &sent.visit.visitor, sizeof sent.visit.visitor), 0);
    EXPECT_EQ(got->end.id, sent.end.id);
    EXPECT_EQ(got->end.ending, sent.end.ending);
    EXPECT_EQ(got->end.bytes_sent, sent.end.bytes_sent);
    EXPECT_EQ(got->end.columns, sent.end.columns);
    EXPECT_EQ(got->end.rows, sent.end.rows);
    EXPECT_EQ(got->end.terminal_type, sent.end.terminal_type);
    EXPECT_EQ(got->end.form, sent.end.form);
    EXPECT_EQ(got->end.detail, sent.end.detail);
    EXPECT_EQ(got->end.first_byte_ns, sent.end.first_byte_ns);
    EXPECT_EQ(got->lag_seconds, sent.lag_seconds);
  }
}

TEST(Handoff, AVisitorsLongTerminalTypeIsCutToFit) {
  Message m = an_end();
  // Both strings are far over the limit. Each is cut to max_message_text on its own, and the
  // message is still sent and read rather than refused.
  m.end.terminal_type = std::string(32768, 'x');
  m.end.detail = std::string(5000, 'y');
  const std::string bytes = encode(m);
  EXPECT_LE(bytes.size(), max_message_bytes);
  const auto got = decode(bytes);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->end.terminal_type, std::string(max_message_text, 'x'));
  EXPECT_EQ(got->end.detail, std::string(max_message_text, 'y'));
}

TEST(Handoff, WhatIsNotAWholeMessageOfThisVersionIsRefused) {
  const std::string visit = encode(a_visit(AF_INET6));
  const std::string end = encode(an_end());
  // Takes its string by value, so the encoded visit and end stay whole for the cases that follow.
  const auto with_byte = [](std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
  };
  // The end's ending byte: after the version, the kind and the id; its type's
  // flag after the bytes sent, the columns and the rows.
  const std::size_t ending_at = 2 + 8, has_type_at = ending_at + 1 + 3 * 8;
  // The change is made before encoding. A width of 65536 therefore has to reach decode as it is,
  // and decode is what must refuse it.
  const auto an_end_with = [](auto change) {
    Message m = an_end();
    change(m.end);
    return encode(m);
  };
  // An end whose detail, its last string, is empty: its length's low byte before the last number.
  std::string no_detail = an_end_with([](VisitEnd& e) { e.detail.clear(); });
  // From the end backwards: eight bytes of the last number, then two of the detail's length, low
  // byte first. The length now says 9 while only 8 bytes follow, so a reader that trusted it would
  // run one byte past the message.
  no_detail[no_detail.size() - 8 - 2] = 9;
  // Offsets are counted by hand from the encoding, so a change to the layout must move them too,
  // or a case may be refused for another reason than its name says. In a visit the protocol is
  // byte 10 and the address's size byte 19; the cut at 30 therefore leaves ten bytes of the
  // address.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"nothing", ""},
      {"the version alone", std::string(1, static_cast<char>(handoff_version))},
      {"another version", with_byte(visit, 0, static_cast<char>(handoff_version + 1))},
      {"an unknown kind", with_byte(visit, 1, 99)},
      {"a visit cut short", visit.substr(0, visit.size() - 1)},
      {"a visit with a byte more", visit + "x"},
      {"an end cut in its strings", end.substr(0, end.size() - 12)},
      {"an ending past the last", with_byte(end, ending_at, static_cast<char>(ending_count))},
      {"an address of the wrong size for its family", with_byte(visit, 2 + 8 + 1 + 8, 16)},
      {"an unknown protocol", with_byte(visit, 2 + 8, 2)},
      {"a proxied flag past 1", with_byte(visit, visit.size() - 1, 2)},
      {"a width past 65535", an_end_with([](VisitEnd& e) { e.columns = 65536; })},
      {"a height past 65535", an_end_with([](VisitEnd& e) { e.rows = 65536; })},
      {"a terminal type's flag past 1", with_byte(end, has_type_at, 2)},
      {"a string longer than the rest of the message", no_detail},
      {"an end without its last number", end.substr(0, end.size() - 8)},
      {"a visit cut in its address", visit.substr(0, 2 + 8 + 1 + 8 + 1 + 10)},
      {"a lag without its number", encode(order(MessageKind::lag)).substr(0, 2)},
      {"a lag cut short", encode([] {
         // Six bytes keep the version, the kind and the first four bytes of the number.
         Message m;
         m.kind = MessageKind::lag;
         return m;
       }()).substr(0, 6)},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(decode(bytes));
  }
}

// The two ends of a front's socket to a worker, as the daemon makes them.
struct SocketPair {
  // -1 stands for no descriptor. Both stay so when the pair cannot be made, which the tests check
  // before they use it.
  int front = -1, worker = -1;
  SocketPair() {
    int fds[2];
    // SOCK_SEQPACKET keeps message bounds: one send is one receive. The sockets are left blocking,
    // so not waiting on an empty or full one is up to receive_message and send_message.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) front = fds[0], worker = fds[1];
  }
  // A test that closes an end itself must set it to -1, or its number would be closed again here,
  // perhaps when it already belongs to something else.
  ~SocketPair() {
    if (front >= 0) close(front);
    if (worker >= 0) close(worker);
  }
};

TEST(ControlSocket, AVisitArrivesWithItsConnectionAndAnEndWithout) {
  SocketPair pair;
  ASSERT_GE(pair.front, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_TRUE(send_message(pair.front, a_visit(AF_INET6), pipe_fds[1]));
  // The message on its way holds its own reference to the pipe, so the sender may close its copy
  // before the other side has read anything.
  close(pipe_fds[1]);
  ASSERT_TRUE(send_message(pair.worker, an_end(), -1, true));

  const Received visit = receive_message(pair.worker);
  ASSERT_EQ(visit.status, Received::Status::message);
  EXPECT_EQ(visit.message.kind, MessageKind::visit);
  EXPECT_EQ(visit.message.visit.id, a_visit(AF_INET6).visit.id);
  ASSERT_GE(visit.fd, 0) << "the connection beside the visit";
  // The same pipe's other end, and closed when the worker's program starts another.
  EXPECT_EQ(write(visit.fd, "k", 1), 1);
  char got = 0;
  EXPECT_EQ(read(pipe_fds[0], &got, 1), 1);
  EXPECT_EQ(got, 'k');
  EXPECT_TRUE(fcntl(visit.fd, F_GETFD) & FD_CLOEXEC);
  close(visit.fd);
  close(pipe_fds[0]);

  const Received end = receive_message(pair.front);
  ASSERT_EQ(end.status, Received::Status::message);
  EXPECT_EQ(end.message.kind, MessageKind::ended);
  EXPECT_EQ(end.message.end.detail, an_end().end.detail);
  EXPECT_EQ(end.fd, -1);
}

TEST(ControlSocket, NothingWaitingAFullSocketAGarbledMessageAndAGoneEnd) {
  SocketPair pair;
  ASSERT_GE(pair.front, 0);
  EXPECT_EQ(receive_message(pair.worker).status, Received::Status::nothing);

  // A socket full: a message that would wait is not sent, and what was sent arrives whole.
  int sent = 0;
  while (send_message(pair.front, an_end())) ++sent;
  // With nothing sent, the loop below would pass without checking a message.
  ASSERT_GT(sent, 0);
  for (int i = 0; i < sent; ++i) {
    SCOPED_TRACE(i);
    const Received r = receive_message(pair.worker);
    ASSERT_EQ(r.status, Received::Status::message);
    EXPECT_EQ(r.message.end.form, an_end().end.form);
  }
  // The message that found the socket full left no part of itself behind.
  EXPECT_EQ(receive_message(pair.worker).status, Received::Status::nothing);

  const std::string whole = encode(a_visit(AF_INET));
  // Sent with plain send, past encode. The last case opens with the right version byte and is one
  // byte over the limit.
  const std::vector<std::pair<const char*, std::string>> garbled = {
      {"not a message", "hello"},
      {"a message with a byte more", whole + "x"},
      {"longer than any message", std::string(max_message_bytes + 1, static_cast<char>(handoff_version))},
  };
  for (const auto& [what, bytes] : garbled) {
    SCOPED_TRACE(what);
    ASSERT_EQ(send(pair.front, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    // Each bad message is also taken off the socket, or the next read would meet it again.
    EXPECT_EQ(receive_message(pair.worker).status, Received::Status::malformed);
  }
  // and a whole one after them is read as ever.
  ASSERT_EQ(send(pair.front, whole.data(), whole.size(), 0), static_cast<ssize_t>(whole.size()));
  EXPECT_EQ(receive_message(pair.worker).status, Received::Status::message);

  close(pair.worker);
  pair.worker = -1;
  // A closed end makes the read return 0, which leaves errno untouched. Code that looked at errno
  // first would take this for an interrupted call.
  errno = EINTR;  // left by an earlier call: not this one's
  EXPECT_EQ(receive_message(pair.front).status, Received::Status::closed);
  // Writing to a closed end raises SIGPIPE by default, which would end the test program; here it
  // must only return false.
  EXPECT_FALSE(send_message(pair.front, order(MessageKind::stop), -1, true));

  // A worker that ended with the front's orders unread: its end is told gone too.
  SocketPair unread;
  // Linux reports a reset, not a plain end, when the other side closes with data unread. Both have
  // to come out as closed.
  ASSERT_TRUE(send_message(unread.front, order(MessageKind::drain)));
  close(unread.worker);
  unread.worker = -1;
  EXPECT_EQ(receive_message(unread.front).status, Received::Status::closed);
}

// A daemon whose standard input is closed gets descriptor 0 from accept: it is
// a connection like any other.
TEST(ControlSocket, DescriptorZeroIsPassedToo) {
  SocketPair pair;
  ASSERT_GE(pair.front, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Standard input is kept aside, since descriptor 0 is about to become the pipe's writing end.
  const int kept_input = dup(0);
  ASSERT_GE(kept_input, 0);
  ASSERT_EQ(dup2(pipe_fds[1], 0), 0);
  close(pipe_fds[1]);
  const bool sent = send_message(pair.front, a_visit(AF_INET), 0);
  // Put back before the result is asserted: a failed ASSERT leaves the test at once, and later
  // tests would run with the pipe as their input.
  dup2(kept_input, 0);
  close(kept_input);
  ASSERT_TRUE(sent);
  // This time before a read that succeeds, which must not be taken for an interrupted one either.
  errno = EINTR;
  const Received got = receive_message(pair.worker);
  ASSERT_EQ(got.status, Received::Status::message);
  ASSERT_GE(got.fd, 0);
  EXPECT_EQ(write(got.fd, "z", 1), 1);
  close(got.fd);
  char read_back = 0;
  EXPECT_EQ(read(pipe_fds[0], &read_back, 1), 1);
  EXPECT_EQ(read_back, 'z');
  close(pipe_fds[0]);
}

}  // namespace
}  // namespace zepmorl::daemon
