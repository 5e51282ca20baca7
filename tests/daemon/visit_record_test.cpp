// The log's lines: one per visit with every field, outside input unable to
// forge a field or a line, and a flood of refusals counted, not each written.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "daemon/visit_record.hpp"

namespace zepmorl::daemon {
namespace {

VisitRecord a_visit() {
  VisitRecord r;
  r.arrived = std::chrono::sys_days(std::chrono::year(2027) / 1 / 2) + std::chrono::hours(3) +
              std::chrono::milliseconds(4005);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(r.visitor);
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
  v6.sin6_port = htons(51234);
  r.protocol = Protocol::ssh;
  r.terminal_type = "xterm-256color";
  r.form = form_name(TerminalKind{ColorForm::xterm256, true, GlyphForm::utf8, false});
  r.columns = 132;
  r.rows = 43;
  r.length = std::chrono::milliseconds(21'456);
  r.bytes_sent = 48'213;
  return r;
}

TEST(VisitRecord, AVisitsLineHasEveryFieldAtItsLevel) {
  EXPECT_EQ(format_visit(a_visit()),
            "<6>visit at=2027-01-02T03:00:04.005Z from=[2001:db8::7]:51234 protocol=ssh term=xterm-256color "
            "form=xterm256-utf8 size=132x43 seconds=21.456 sent=48213 ended=played");

  // Played by a worker process, the line names it, for the operator to tell a reload's old and new apart.
  VisitRecord played_by = a_visit();
  played_by.process = 4321;
  EXPECT_NE(format_visit(played_by).find(" sent=48213 process=4321 ended=played"), std::string::npos)
      << format_visit(played_by);

  VisitRecord refused = a_visit();
  refused.ending = Ending::refused_source;
  refused.proxied = true;
  auto& v4 = reinterpret_cast<sockaddr_in&>(refused.visitor);
  v4 = {};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "203.0.113.7", &v4.sin_addr);
  v4.sin_port = htons(40000);
  EXPECT_EQ(format_visit(refused),
            "<5>refused at=2027-01-02T03:00:04.005Z from=203.0.113.7:40000 via=proxy protocol=ssh ended=refused-source");

  VisitRecord fault = a_visit();
  fault.ending = Ending::fault;
  fault.detail = "out of memory";
  fault.terminal_type.reset();
  fault.columns = 0;
  EXPECT_EQ(format_visit(fault).substr(0, 3), "<3>");
  EXPECT_NE(format_visit(fault).find(" term=- form=xterm256-utf8 size=- "), std::string::npos);
  EXPECT_NE(format_visit(fault).find(" ended=fault why=\"out of memory\""), std::string::npos);
  fault.detail = std::string(200, 'w');
  EXPECT_NE(format_visit(fault).find(" why=\"" + std::string(120, 'w') + "...\""), std::string::npos)
      << "a long detail cut at 120";

  // A size is both its numbers, or none.
  for (const auto& [columns, rows, said] : {std::tuple{132, 0, "-"}, std::tuple{0, 43, "-"}, std::tuple{1, 1, "1x1"}}) {
    VisitRecord sized = a_visit();
    sized.columns = columns;
    sized.rows = rows;
    EXPECT_NE(format_visit(sized).find(std::string(" size=") + said + " "), std::string::npos) << format_visit(sized);
  }
}

// The form a visitor's terminal was served in, as the log and the metrics name it.
TEST(VisitRecord, AFormIsNamedByItsColoursItsGlyphsAndANSISYS) {
  const struct {
    TerminalKind kind;
    const char* name;
  } cases[] = {
      {{ColorForm::rgb, true, GlyphForm::utf8, false}, "rgb-utf8"},
      {{ColorForm::xterm256, true, GlyphForm::cp437, false}, "xterm256-cp437"},
      {{ColorForm::ansi16, true, GlyphForm::ascii, false}, "ansi16-ascii"},
      {{ColorForm::ansi8, true, GlyphForm::utf8, false}, "ansi8-utf8"},
      {{ColorForm::ansi16, true, GlyphForm::cp437, true}, "ansi16-cp437-ansisys"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_name(c.kind), c.name);
}

TEST(VisitRecord, ATerminalTypeCannotForgeAFieldOrALine) {
  struct Case {
    const char* name;
    std::string term;
    std::string logged;
  };
  const Case cases[] = {
      {"a plain type", "vt100", "vt100"},
      {"a new line and a forged visit", "x\n<6>visit from=1.2.3.4", "x\\x0a<6>visit\\x20from\\x3d1.2.3.4"},
      {"an escape sequence for the operator's terminal", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"a quote and a backslash", "a\"b\\c", "a\\x22b\\x5cc"},
      {"bytes past ASCII", "\xc3\xa9", "\\xc3\\xa9"},
      {"a delete", "a\x7f", "a\\x7f"},
      {"a type of the longest kept, whole", std::string(64, 'a'), std::string(64, 'a')},
      {"an empty type", "", "-"},
      {"a long type, cut", std::string(100, 'a'), std::string(64, 'a') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VisitRecord r = a_visit();
    r.terminal_type = c.term;
    const std::string line = format_visit(r);
    EXPECT_NE(line.find(" term=" + c.logged + " form="), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST(VisitRecord, AFloodOfRefusalsIsCountedAtAFewLinesASecond) {
  using Clock = RefusalLimiter::Clock;
  RefusalLimiter limiter(5);
  VisitRecord full = a_visit(), source = a_visit();
  full.ending = Ending::refused_full;
  source.ending = Ending::refused_source;
  const Clock::time_point start{std::chrono::hours(1)};
  int written = 0;
  // 1000 refusals within one second: five lines, the rest counted.
  for (int i = 0; i < 1000; ++i) {
    const auto line = limiter.refused(start + std::chrono::microseconds(i * 900), i % 2 ? full : source);
    if (!line) continue;
    ++written;
    EXPECT_EQ(line->find('\n'), std::string::npos) << "none left out yet: a line of its own";
  }
  EXPECT_EQ(written, 5);
  EXPECT_FALSE(limiter.tick(start + std::chrono::milliseconds(950)));
  // The flood over, the count is said once, by kind, as soon as its second has passed.
  const auto said = limiter.tick(start + std::chrono::seconds(1));
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "<5>refused 995 more not written: refused-full=498 refused-source=497");
  EXPECT_FALSE(limiter.tick(start + std::chrono::milliseconds(1100)));
  // The count said starts the next second: of six more in it, five are written,
  // and the sixth is counted alone a second after.
  written = 0;
  for (int i = 1; i <= 6; ++i)
    if (limiter.refused(start + std::chrono::seconds(1) + std::chrono::milliseconds(i), full)) ++written;
  EXPECT_EQ(written, 5);
  const auto again = limiter.tick(start + std::chrono::seconds(2));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "<5>refused 1 more not written: refused-full=1");
  EXPECT_FALSE(limiter.tick(start + std::chrono::milliseconds(3500)));

  // Still flooding in the next second: its first line carries the count of those left out before.
  for (const int left_out : {2, 1}) {
    SCOPED_TRACE(left_out);
    RefusalLimiter ongoing(2);
    for (int i = 0; i < 2 + left_out; ++i) ongoing.refused(start, full);
    const auto next = ongoing.refused(start + std::chrono::seconds(1), full);
    ASSERT_TRUE(next);
    const std::string count = std::to_string(left_out);
    EXPECT_NE(next->find("ended=refused-full\n<5>refused " + count + " more not written: refused-full=" + count),
              std::string::npos) << *next;
  }
}

}  // namespace
}  // namespace zepmorl::daemon
