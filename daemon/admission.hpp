#pragma once
// The caps on visitors: so many at once in all, and so many from one source,
// an IPv4 address or an IPv6 /64 (what one subscriber is usually given).

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace zepmorl::daemon {

// Where a visitor comes from, as far as the caps tell sources apart.
struct Source {
  std::array<std::uint8_t, 16> prefix{};  // IPv4 as IPv4-mapped IPv6
  friend auto operator<=>(const Source&, const Source&) = default;
};

// The source of a peer address; IPv6 cut to its /64.
std::optional<Source> source_of(const sockaddr_storage& peer);

class Admission {
 public:
  Admission(int max_visitors, int max_per_source) : max_visitors_(max_visitors), max_per_source_(max_per_source) {}

  // Held while the visitor stays; its end frees the place.
  class Ticket {
   public:
    ~Ticket() { admission_.leave(source_); }
    Ticket(Admission& admission, Source source) : admission_(admission), source_(source) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    Admission& admission_;
    Source source_;
  };

  enum class Refused { none, full, source };
  // A place for one more visitor from there, or none when a cap is reached (which one in why).
  std::unique_ptr<Ticket> admit(const Source& source, Refused* why = nullptr);
  int visitors() const;

 private:
  void leave(const Source& source);

  const int max_visitors_, max_per_source_;
  mutable std::mutex mutex_;
  int visitors_ = 0;
  std::map<Source, int> per_source_;
};

}  // namespace zepmorl::daemon
