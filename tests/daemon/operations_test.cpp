// What the daemon gives its operator: the visitor's own address from a
// balancer's PROXY header, for the caps and the log; a line per visit and a
// flood of refusals counted; the metrics scraped where they were asked for.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon_process.hpp"
#include "daemon/raw_client.hpp"
#include "harness/served.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::RawClient;

constexpr char full_line[] = "The show is full, try again in a minute.";
// The first thing the daemon says to a telnet client: IAC DO TERMINAL-TYPE.
const std::string telnet_opening = "\xff\xfd\x18";

std::string v1(const std::string& address, int port) {
  return "PROXY TCP4 " + address + " 192.0.2.1 " + std::to_string(port) + " 23\r\n";
}

int count_of(const std::string& text, const std::regex& pattern) {
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

// Waits until the daemon's log holds a line matching pattern.
bool logged(const DaemonProcess& daemon, const std::string& pattern, std::chrono::milliseconds wait = 5s) {
  const std::regex re(pattern);
  const auto give_up = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < give_up) {
    if (std::regex_search(daemon.log(), re)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string http_get(int fd) {
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[8192];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return answer;
}

std::string scrape(int port) {
  const testing::LoopbackConnection c = testing::connect_loopback(port);
  if (!c.connected) return {};
  timeval bound{5, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return http_get(c.fd);
}

std::string scrape_unix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  timeval bound{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return {};
  }
  return http_get(fd);
}

TEST(Operations, BehindABalancerTheCapsAndTheLogSeeTheVisitorsOwnAddress) {
  // 127.0.0.2 plays the balancer.
  DaemonProcess daemon({"--grace", "2", "--per-source", "2", "--proxy-from", "127.0.0.2/32"});
  std::vector<std::unique_ptr<RawClient>> held;
  const auto through_balancer = [&](const std::string& header) {
    held.push_back(std::make_unique<RawClient>(daemon.telnet_port, 0, "127.0.0.2"));
    held.back()->send(header);
    held.back()->read_until(telnet_opening, 3s);
    return held.back()->received();
  };
  // Two of one visitor's address, and a third past its share; another visitor
  // from the same balancer still gets in.
  EXPECT_EQ(through_balancer(v1("203.0.113.7", 40001)).substr(0, 3), telnet_opening);
  EXPECT_EQ(through_balancer(v1("203.0.113.7", 40002)).substr(0, 3), telnet_opening);
  EXPECT_NE(through_balancer(v1("203.0.113.7", 40003)).find(full_line), std::string::npos);
  EXPECT_EQ(through_balancer(v1("203.0.113.8", 40004)).substr(0, 3), telnet_opening);
  EXPECT_TRUE(logged(daemon, "<5>refused at=\\S+ from=203\\.0\\.113\\.7:40003 via=proxy protocol=telnet "
                             "ended=refused-source\n"));

  // From the balancer, no header within the grace, or a broken one: closed, no show, no line.
  RawClient silent(daemon.telnet_port, 0, "127.0.0.2");
  RawClient broken(daemon.telnet_port, 0, "127.0.0.2");
  broken.send("PROXY TCP4 not-an-address 192.0.2.1 1 23\r\n");
  for (RawClient* c : {&silent, &broken}) {
    EXPECT_FALSE(c->read_until("never said", 4s));
    EXPECT_TRUE(c->closed());
    EXPECT_EQ(c->received(), "");
  }
  EXPECT_TRUE(logged(daemon, "from=127\\.0\\.0\\.2:\\d+ protocol=telnet ended=refused-proxy why=\"no PROXY header in time\""));
  // From anyone else a header is refused: no one may claim another's address.
  RawClient forger(daemon.telnet_port, 0, "127.0.0.3");
  forger.send(v1("198.51.100.1", 1));
  EXPECT_FALSE(forger.read_until("ZEP MORL", 4s));
  EXPECT_TRUE(logged(daemon, "from=127\\.0\\.0\\.3:\\d+ protocol=telnet .*ended=refused-proxy"));
  EXPECT_EQ(daemon.log().find("198.51.100.1"), std::string::npos);

  // A header in pieces, the visitor's first bytes right behind it: the header is read to its end and no further.
  {
    RawClient pieces(daemon.telnet_port, 0, "127.0.0.2");
    for (const std::string& piece : {std::string("PROXY TCP4 203.0"), std::string(".113.9 192.0.2.1 40"), "010 23\r\n" +
                                    RawClient::agree_type_and_size("vt100", 100, 30)}) {
      pieces.send(piece);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(pieces.read_until("QF2KLR", 10s)) << "no show after a header in pieces";
  }
  EXPECT_TRUE(logged(daemon, "<6>visit at=\\S+ from=203\\.0\\.113\\.9:40010 via=proxy protocol=telnet term=vt100 "
                             "form=\\S+ size=100x30 "))
      << daemon.log();

  // The real SSH client, its connection carried with a v1 header as a balancer would.
  const std::string carry = daemon.state + "/carry";
  std::ofstream(carry) << "#!/bin/sh\n{ printf 'PROXY TCP4 198.51.100.9 192.0.2.1 40009 22\\r\\n'; exec cat; } | "
                          "exec socat - TCP:127.0.0.1:" << daemon.ssh_port << ",bind=127.0.0.2\n";
  chmod(carry.c_str(), 0700);
  const auto ssh = testing::run("ssh -tt -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                                "-o LogLevel=ERROR -o BatchMode=yes -o ProxyCommand=" + carry + " visitor@balanced", 6s);
  EXPECT_NE(ssh.output.find("ZEP MORL"), std::string::npos) << ssh.output;
  EXPECT_TRUE(logged(daemon, "<6>visit at=\\S+ from=198\\.51\\.100\\.9:40009 via=proxy protocol=ssh term=\\S+ "
                             "form=\\S+ size=\\S+ seconds=[0-9.]+ sent=[1-9]\\d* process=\\d+ ended=left\n"))
      << daemon.log();
}

TEST(Operations, AFloodOfRefusalsIsCountedNotEachWrittenAndTheMetricsSayItAll) {
  const int metrics_port = testing::free_port();
  DaemonProcess daemon({"--grace", "2", "--per-source", "1", "--metrics", "127.0.0.1:" + std::to_string(metrics_port)});
  // The start's probes of both ports have gone before the one place is taken.
  ASSERT_TRUE(logged(daemon, "protocol=ssh .*ended=(left|refused-source)\n") &&
              logged(daemon, "protocol=telnet .*ended=(left|refused-source)\n"))
      << daemon.log();
  auto holder = std::make_unique<RawClient>(daemon.telnet_port);
  holder->send(RawClient::agree_type_and_size("vt100", 80, 25));
  ASSERT_TRUE(holder->read_until("ZEP MORL", 20s));

  constexpr int flood = 300;
  for (int i = 0; i < flood; ++i) {
    RawClient refused(daemon.telnet_port);
    refused.read_until(full_line, 2s);
  }
  // The flood's lines: a few a second, the rest counted once it is over.
  ASSERT_TRUE(logged(daemon, "refused \\d+ more not written: refused-source=\\d+\n", 5s)) << daemon.log();
  const std::string log = daemon.log();
  const int written =
      count_of(log, std::regex("<5>refused at=\\S+ from=127\\.0\\.0\\.1:\\d+ protocol=telnet ended=refused-source\n"));
  int left_out = 0;
  const std::regex counted("refused (\\d+) more not written");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), counted); it != std::sregex_iterator(); ++it)
    left_out += std::stoi((*it)[1]);
  // The start's probes may have been among the refused.
  EXPECT_GE(written + left_out, flood) << log;
  EXPECT_LE(written + left_out, flood + 2) << log;
  EXPECT_LE(written, 30) << "a few lines a second, however long the flood took";

  holder.reset();
  ASSERT_TRUE(logged(daemon, "<6>visit at=\\S+ from=127\\.0\\.0\\.1:\\d+ protocol=telnet term=vt100 form=\\S+ "
                             "size=80x25 seconds=[0-9.]+ sent=[1-9]\\d* process=\\d+ ended=left\n"))
      << daemon.log();
  const std::string page = scrape(metrics_port);
  ASSERT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  const std::string body = page.substr(page.find("\r\n\r\n") + 4);
  // The start's telnet probe was let in or refused, as the SSH one held the place or not.
  const std::string visits = std::to_string(
      count_of(daemon.log(), std::regex("<6>visit at=\\S+ from=127\\.0\\.0\\.1:\\d+ protocol=telnet .*ended=left\n")));
  for (const std::string& line : {"zepmorl_visitors_admitted_total{protocol=\"telnet\"} " + visits + "\n",
                                 std::string("zepmorl_visitors_playing{protocol=\"telnet\"} 0\n"),
                                 "zepmorl_shows_ended_total{protocol=\"telnet\",how=\"left\"} " + visits + "\n",
                                 std::string("zepmorl_first_byte_seconds_count{protocol=\"telnet\"} 1\n"),
                                 "zepmorl_show_seconds_count{protocol=\"telnet\"} " + visits + "\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(body.find(line), std::string::npos) << body;
  }
  std::smatch refused;
  ASSERT_TRUE(std::regex_search(body, refused,
                                std::regex("zepmorl_visitors_refused_total\\{protocol=\"telnet\",reason=\"source\"\\} (\\d+)\n")));
  EXPECT_GE(std::stoi(refused[1]), flood);
  EXPECT_LE(std::stoi(refused[1]), flood + 2);
  EXPECT_FALSE(std::regex_search(body, std::regex("zepmorl_sent_bytes_total\\{protocol=\"telnet\"\\} 0\n")));
  // The worker threads' lag is sampled each second.
  EXPECT_FALSE(std::regex_search(body, std::regex("zepmorl_worker_lag_seconds_count 0\n")));
  const std::string file = daemon.state + "/metrics.txt";
  std::ofstream(file) << body;
  const auto check = testing::run("promtool check metrics < " + file, 20s);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "");
}

TEST(Operations, MetricsOnAUnixSocketAndNeverOnAWildcard) {
  const std::string path = ::testing::TempDir() + "zepmorl-metrics-" + std::to_string(getpid()) + ".sock";
  {
    DaemonProcess daemon({"--metrics", "unix:" + path});
    const std::string page = scrape_unix(path);
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("# TYPE zepmorl_visitors_playing gauge\n"), std::string::npos);
  }
  std::remove(path.c_str());
  struct Case {
    const char* option;
    const char* value;
    const char* said;
  };
  const Case cases[] = {
      {"--metrics", "0.0.0.0:9464", "will not listen on every interface"},
      {"--metrics", "[::]:9464", "will not listen on every interface"},
      {"--metrics", "unix:relative.sock", "absolute socket path"},
      {"--metrics", "9464", "ADDRESS:PORT or unix:PATH"},
      {"--proxy-from", "10.0.0.0/33", "--proxy-from wants ADDRESS/PREFIX"},
      {"--proxy-from", "balancer.example", "--proxy-from wants ADDRESS/PREFIX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.value);
    const auto run = testing::run(std::string(ZEPMORL_DAEMON_BINARY) + " --telnet 127.0.0.1:" +
                                  std::to_string(testing::free_port()) + " " + c.option + " '" + c.value + "'", 5s);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace zepmorl
