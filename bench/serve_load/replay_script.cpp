// One visit to the daemon as the load client's sessions make it, kept as the
// byte-replay peer's script: what the daemon sent, the pauses between, and
// where it waited for the visitor. The closing key is typed ahead, as the load
// client types it; the script waits for it where the show's last wait is,
// which the show's own pauses tell.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "bench/serve_load/load.hpp"
#include "harness/loopback.hpp"

namespace zepmorl::load {
namespace {

using namespace std::chrono_literals;

// Closer than this, two reads are one write the kernel split, not a pause.
constexpr auto same_write = 2ms;
// Less than half the show's shortest pause: the write that ends its last wait
// comes this close to where its pauses put it.
constexpr auto near_last_wait = 100ms;

struct Event {
  enum class Kind { received, options, line, closed } kind;
  Clock::time_point at;
  std::string bytes;
};

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char c : bytes) text += {digits[c >> 4], digits[c & 15]};
  return text;
}

std::string script_of(const std::vector<Event>& events, Clock::time_point connected, Clock::time_point last_wait) {
  std::string script, sending;
  const auto flush = [&] {
    if (!sending.empty()) script += "send " + hex(sending) + "\n";
    sending.clear();
  };
  Clock::time_point last = connected;  // the last byte received, or the last wait's end
  bool waited = false, key_waited = false;
  for (const Event& e : events) {
    switch (e.kind) {
      case Event::Kind::options: flush(), script += "read " + std::to_string(e.bytes.size()) + "\n"; break;
      case Event::Kind::line: flush(), script += "line\n"; break;
      case Event::Kind::received:
      case Event::Kind::closed:
        // What answers a wait goes at once; otherwise the gap is the show's pause.
        if (!waited && e.at - last >= same_write) {
          flush();
          script += "pause " + std::to_string(std::chrono::nanoseconds(e.at - last).count()) + "\n";
        }
        if (!key_waited && e.at >= last_wait - near_last_wait) flush(), script += "key\n", key_waited = true;
        sending += e.bytes;
        last = e.at;
        break;
    }
    waited = e.kind == Event::Kind::options || e.kind == Event::Kind::line;
    if (waited) last = e.at;
  }
  flush();
  return script;
}

}  // namespace

std::string record_visit(int port, std::chrono::nanoseconds closing_key_after_name, const std::string& path) {
  const testing::LoopbackConnection c = testing::connect_loopback(port);
  if (!c.connected) {
    if (c.fd >= 0) close(c.fd);
    return "cannot connect";
  }
  const int nodelay = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  const Clock::time_point connected = Clock::now(), give_up = connected + 90s;
  testing::TelnetOptions options = telnet_load_options();
  std::string text;
  std::vector<Event> events;
  Clock::time_point last_wait = Clock::time_point::max();
  int answered = 0;
  bool closed = false;
  const auto send_all = [&](Event::Kind kind, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = send(c.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    events.push_back({kind, Clock::now(), bytes});
  };
  while (!closed && Clock::now() < give_up) {
    pollfd p{c.fd, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char buffer[16384];
      const ssize_t n = read(c.fd, buffer, sizeof buffer);
      if (n <= 0) {
        events.push_back({Event::Kind::closed, Clock::now(), {}});
        closed = true;
        break;
      }
      events.push_back({Event::Kind::received, Clock::now(), std::string(buffer, static_cast<std::size_t>(n))});
      std::string replies;
      for (ssize_t k = 0; k < n; ++k) options.take(static_cast<unsigned char>(buffer[k]), text, replies);
      if (!replies.empty()) send_all(Event::Kind::options, replies);
      if (answered == 0 && text.find(Answers::callsign_prompt) != std::string::npos) {
        send_all(Event::Kind::line, "pa3xyz\r");
        answered = 1;
      } else if (answered == 1 && text.find(Answers::name_prompt) != std::string::npos) {
        send_all(Event::Kind::line, Answers::name_and_key);
        last_wait = Clock::now() + closing_key_after_name;
        answered = 2;
      }
    }
  }
  close(c.fd);
  if (!closed) return "the visit did not end within 90 s";
  if (answered < 2) return "the visit ended before its answers were typed";
  const auto ends_wait = std::find_if(events.begin(), events.end(), [&](const Event& e) {
    return e.kind == Event::Kind::received && e.at >= last_wait - near_last_wait;
  });
  if (ends_wait == events.end() || ends_wait->at > last_wait + near_last_wait / 2)
    return "no write came where the show's last wait ends";
  if (text.find(Answers::greeting) == std::string::npos || text.find(Answers::link) == std::string::npos)
    return "the connection screen lacks the answers";
  std::ofstream file(path, std::ios::trunc);
  file << script_of(events, connected, last_wait);
  return file.good() ? "" : "cannot write " + path;
}

}  // namespace zepmorl::load
