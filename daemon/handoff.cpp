/*
 * Turns a Message into the bytes of one datagram and back. encode writes the version, the kind and
 * then that kind's fields in a fixed order through Writer; decode takes them in the same order
 * through Reader and gives nothing unless every check holds and no byte is left over. The bytes
 * carry no field names, so the two switches must stay in step: a field moved or resized in one
 * needs the same in the other, and a new handoff_version to tell the builds apart.
 */
#include "daemon/handoff.hpp"

#include <netinet/in.h>

#include <bit>
#include <cstring>

namespace zepmorl::daemon {

namespace {

class Writer {
 public:
  void byte(std::uint8_t b) { out_ += static_cast<char>(b); }
  // Low byte first, eight bytes whatever the value: 258 goes as 2, 1 and six zeros.
  void number(std::uint64_t n) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  // Cut to max_message_text before the length is written, so length and bytes agree. The length
  // takes two bytes, low first, since 256 does not fit in one: it goes as 0, 1.
  void text(std::string_view s) {
    s = s.substr(0, max_message_text);
    byte(static_cast<std::uint8_t>(s.size() & 0xff));
    byte(static_cast<std::uint8_t>(s.size() >> 8));
    out_ += s;
  }
  void raw(const void* data, std::size_t size) { out_.append(static_cast<const char*>(data), size); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool byte(std::uint8_t& b) {
    if (at_ >= in_.size()) return false;
    b = static_cast<std::uint8_t>(in_[at_++]);
    return true;
  }
  // The subtraction cannot wrap: at_ moves only after a check that the bytes are there, so it
  // never passes the end.
  bool number(std::uint64_t& n) {
    if (in_.size() - at_ < 8) return false;
    n = 0;
    for (int i = 0; i < 8; ++i) n |= std::uint64_t{static_cast<std::uint8_t>(in_[at_ + i])} << (8 * i);
    at_ += 8;
    return true;
  }
  bool signed_number(std::int64_t& n) {
    std::uint64_t u = 0;
    if (!number(u)) return false;
    n = static_cast<std::int64_t>(u);
    return true;
  }
  bool text(std::string& s) {
    std::uint8_t low = 0, high = 0;
    if (!byte(low) || !byte(high)) return false;
    const std::size_t size = low | std::size_t{high} << 8;
    if (size > max_message_text || in_.size() - at_ < size) return false;
    s.assign(in_.substr(at_, size));
    at_ += size;
    return true;
  }
  bool raw(void* data, std::size_t size) {
    if (in_.size() - at_ < size) return false;
    std::memcpy(data, in_.data() + at_, size);
    at_ += size;
    return true;
  }
  bool done() const { return at_ == in_.size(); }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

// 0 for any other family: such an address travels as no bytes and arrives with its family still
// zero.
std::size_t address_size(int family) {
  return family == AF_INET ? sizeof(sockaddr_in) : family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
}

}  // namespace

// The longest message is an end with three full strings: 2 + 42 + 3 * 258 = 818 bytes, under
// max_message_bytes. A new field has to fit in what remains.
std::string encode(const Message& m) {
  Writer w;
  w.byte(handoff_version);
  w.byte(static_cast<std::uint8_t>(m.kind));
  switch (m.kind) {
    case MessageKind::visit: {
      const HandedVisit& v = m.visit;
      w.number(v.id);
      w.byte(v.protocol == Protocol::ssh ? 1 : 0);
      w.number(static_cast<std::uint64_t>(v.arrived_ns));
      const std::size_t size = address_size(v.visitor.ss_family);
      w.byte(static_cast<std::uint8_t>(size));
      w.raw(&v.visitor, size);
      w.byte(v.proxied ? 1 : 0);
      break;
    }
    case MessageKind::ended: {
      const VisitEnd& e = m.end;
      w.number(e.id);
      w.byte(static_cast<std::uint8_t>(e.ending));
      w.number(e.bytes_sent);
      w.number(static_cast<std::uint64_t>(e.columns));
      w.number(static_cast<std::uint64_t>(e.rows));
      // A flag apart from the text, so that a terminal type that is empty is not taken for one
      // never given.
      w.byte(e.terminal_type ? 1 : 0);
      w.text(e.terminal_type.value_or(""));
      w.text(e.form);
      w.text(e.detail);
      w.number(static_cast<std::uint64_t>(e.first_byte_ns));
      break;
    }
    case MessageKind::lag: w.number(std::bit_cast<std::uint64_t>(m.lag_seconds)); break;
    case MessageKind::ready:
    case MessageKind::drain:
    case MessageKind::stop: break;
  }
  return w.take();
}

std::optional<Message> decode(std::string_view bytes) {
  Reader r(bytes);
  std::uint8_t version = 0, kind = 0;
  if (!r.byte(version) || version != handoff_version || !r.byte(kind)) return std::nullopt;
  Message m;
  m.kind = static_cast<MessageKind>(kind);
  switch (m.kind) {
    case MessageKind::visit: {
      HandedVisit& v = m.visit;
      std::uint8_t protocol = 0, size = 0, proxied = 0;
      if (!r.number(v.id) || !r.byte(protocol) || protocol > 1 || !r.signed_number(v.arrived_ns) || !r.byte(size) ||
          size > sizeof v.visitor || !r.raw(&v.visitor, size) || !r.byte(proxied) || proxied > 1)
        return std::nullopt;
      // The family lies within the bytes just copied, so it can be compared with the size only
      // now.
      if (size != address_size(v.visitor.ss_family)) return std::nullopt;
      v.protocol = protocol ? Protocol::ssh : Protocol::telnet;
      v.proxied = proxied;
      break;
    }
    case MessageKind::ended: {
      VisitEnd& e = m.end;
      std::uint8_t ending = 0, has_type = 0;
      std::uint64_t columns = 0, rows = 0;
      std::string type;
      // A negative width or height was encoded as a huge unsigned number, so the upper bound
      // refuses it too, before the narrowing to int.
      if (!r.number(e.id) || !r.byte(ending) || ending >= ending_count || !r.number(e.bytes_sent) ||
          !r.number(columns) || !r.number(rows) || columns > 65535 || rows > 65535 || !r.byte(has_type) ||
          has_type > 1 || !r.text(type) || !r.text(e.form) || !r.text(e.detail) || !r.signed_number(e.first_byte_ns))
        return std::nullopt;
      e.ending = static_cast<Ending>(ending);
      e.columns = static_cast<int>(columns);
      e.rows = static_cast<int>(rows);
      if (has_type) e.terminal_type = std::move(type);
      break;
    }
    case MessageKind::lag: {
      std::uint64_t bits = 0;
      if (!r.number(bits)) return std::nullopt;
      m.lag_seconds = std::bit_cast<double>(bits);
      break;
    }
    case MessageKind::ready:
    case MessageKind::drain:
    case MessageKind::stop: break;
    // The kind was cast from a raw byte and may name no enumerator; those end here.
    default: return std::nullopt;
  }
  if (!r.done()) return std::nullopt;
  return m;
}

}  // namespace zepmorl::daemon
