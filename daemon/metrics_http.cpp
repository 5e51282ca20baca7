/*
 * Turns the operator's text into a place to listen, opens a socket there, and answers HTTP
 * requests with the metrics text. parse_metrics_place() decides between a unix socket and an
 * address with a port, listen_for_metrics() opens what it returned, and answer_metrics() then
 * serves one accepted connection. The metrics text comes from a callback, which runs only once a
 * request for it has been read.
 */
#include "daemon/metrics_http.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "daemon/listeners.hpp"
#include "daemon/socket_io.hpp"

namespace zepmorl::daemon {

namespace {

// Checked before each read of up to 1024 bytes, so the request held can grow to 5119 bytes.
constexpr std::size_t max_request = 4096;
// Given once to the reading and afresh to the writing.
constexpr auto answer_time = std::chrono::seconds(2);

std::string response(const std::string& status, const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

MetricsPlace parse_metrics_place(const std::string& text) {
  if (text.starts_with("unix:") || text.starts_with("/")) {
    const std::string path = text.starts_with("unix:") ? text.substr(5) : text;
    // The size test leaves room for the terminating null in sun_path; a bare "unix:" fails for
    // want of a leading slash.
    if (!path.starts_with("/") || path.size() >= sizeof(sockaddr_un{}.sun_path))
      throw std::invalid_argument("--metrics wants an absolute socket path shorter than 108 bytes: " + text);
    return {MetricsPlace::Kind::unix_socket, path};
  }
  // The last colon, since an IPv6 address has its own: "[::1]:9464" gives the host "[::1]", then
  // "::1" without its brackets.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("--metrics wants ADDRESS:PORT or unix:PATH, not " + text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  in6_addr v6{};
  // Compared as parsed addresses, not as text, so "0:0:0:0:0:0:0:0" is refused just as "::" is.
  const bool any = (inet_pton(AF_INET, host.c_str(), &v4) == 1 && v4.s_addr == INADDR_ANY) ||
                   (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6));
  if (any)
    throw std::invalid_argument("--metrics will not listen on every interface (" + text +
                                "): name loopback, a unix socket, or the one address the scraper reaches");
  return {MetricsPlace::Kind::ip, text};
}

int listen_for_metrics(const MetricsPlace& place) {
  if (place.kind == MetricsPlace::Kind::ip) return listen_on(place.where, Protocol::telnet).fd;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, place.where.c_str(), sizeof address.sun_path - 1);
  // A socket left by an earlier run is replaced; any other file is not.
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link to a socket is left alone, and bind then
  // fails on the name already taken.
  if (lstat(place.where.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(place.where.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    // Read before close(), which may change errno.
    const std::string why = std::strerror(errno);
    if (fd >= 0) close(fd);
    throw ListenError("cannot listen for metrics on " + place.where + ": " + why);
  }
  return fd;
}

void answer_metrics(int fd, Waiter& waiter, const std::function<std::string()>& exposition) {
  // One deadline for the whole request: a client sending a byte at a time does not extend it.
  const auto give_up = std::chrono::steady_clock::now() + answer_time;
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos && request.find("\n\n") == std::string::npos) {
    if (request.size() >= max_request || waiter.wait(fd, POLLIN, give_up) != Ready::input) {
      close(fd);
      return;
    }
    char buffer[1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // Readiness can prove false or a signal can interrupt; waiting again is still held to the
    // deadline.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero means the peer finished before its blank line, so there is no whole request to answer.
    if (n <= 0) {
      close(fd);
      return;
    }
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string line = request.substr(0, request.find_first_of("\r\n"));
  std::string answer;
  // The space after the path keeps out longer ones: "GET /metricsx HTTP/1.1" gets the 404. The
  // bare forms serve a request line without a version.
  if (line.starts_with("GET /metrics ") || line.starts_with("GET / ") || line == "GET /metrics" || line == "GET /")
    answer = response("200 OK", "text/plain; version=0.0.4; charset=utf-8", exposition());
  else if (line.starts_with("GET "))
    answer = response("404 Not Found", "text/plain; charset=utf-8", "only /metrics here\n");
  else
    answer = response("405 Method Not Allowed", "text/plain; charset=utf-8", "only GET here\n");
  // The outcome is not looked at, since the connection is closed either way.
  write_within(waiter, fd, answer, std::chrono::duration_cast<std::chrono::milliseconds>(answer_time));
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace zepmorl::daemon
