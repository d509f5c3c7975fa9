// The small parsers of the front ends: paths, queries, the screenshot command's index and
// the screenshot endpoint's parameters.
#include <gtest/gtest.h>

#include "cli.h"
#include "exe_path.h"
#include "http/message.h"
#include "http/query.h"
#include "paths.h"
#include "routes/screenshot.h"
#include "update/health_report.h"

namespace vorlane::agent {
namespace {

// Leading ".." is kept in a relative path but dropped at the root, and a trailing slash goes.
// absoluteAgainst joins a relative path to the start folder and cleans the result, giving nullopt
// when the start is empty. digestFilePath swaps MacOS/<executable> for
// Resources/native-source.sha256.
TEST(Paths, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/a/../..", "/"},
      {"../a/..", ".."},
      {"a/../../b", "../b"},
      {"/x/y/../z", "/x/z"},
      {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
  EXPECT_EQ(dirName("/usr/bin/agent"), "/usr/bin");
  EXPECT_EQ(dirName("agent"), ".");
  EXPECT_EQ(dirName("/agent"), "/");
  EXPECT_EQ(absoluteAgainst("./bin/agent", "/start"), "/start/bin/agent");
  EXPECT_EQ(absoluteAgainst("/opt//agent", ""), "/opt/agent");
  EXPECT_EQ(absoluteAgainst("agent", ""), std::nullopt);
  EXPECT_EQ(digestFilePath("/Apps/V.app/Contents/MacOS/vorlane-agent"),
            "/Apps/V.app/Contents/Resources/native-source.sha256");
}

// "+" decodes to a space, and a pair with a broken escape is dropped. A pair holding a semicolon
// is dropped whole rather than split. Empty segments from "&&" are skipped, while "novalue" and
// the trailing "grant=" both count, each with an empty value.
TEST(Query, SplitsAndDecodes) {
  Query q = Query::parse("grant=a&grant=b%20c&x=1+2&bad=%zz&semi=1;2&&empty=&novalue&grant=");
  EXPECT_EQ(q.all("grant"), (std::vector<std::string>{"a", "b c", ""}));
  EXPECT_EQ(q.first("x"), "1 2");
  EXPECT_FALSE(q.has("bad"));
  EXPECT_FALSE(q.has("semi"));
  EXPECT_EQ(q.first("empty"), "");
  EXPECT_EQ(q.first("novalue"), "");
  EXPECT_FALSE(q.has("missing"));
}

// Keys are matched once decoded, and a pair whose key or value does not decode is passed
// over, so the first value of a key may come after a broken pair of the same key.
TEST(Query, LooksUpDecodedKeysAndSkipsBrokenPairs) {
  // Keys are compared after decoding, so "gr%61nt" matches "grant" and "%3D" matches "=". A pair
  // splits at its first "=", giving "v=w". "=" and "=f" are pairs with an empty key, but "" and
  // "&&&" hold no pair at all.
  Query q = Query::parse("x=%zz&x=1&gr%61nt=a&a+b=c&a%2Bb=d&%3D=e&k=v=w&k=2&x%=3&x=%4&y;=4&&=&=f");
  EXPECT_EQ(q.first("x"), "1");
  EXPECT_EQ(q.all("x"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(q.first("grant"), "a");
  EXPECT_EQ(q.first("a b"), "c");
  EXPECT_EQ(q.first("a+b"), "d");
  EXPECT_EQ(q.first("="), "e");
  EXPECT_EQ(q.all("k"), (std::vector<std::string>{"v=w", "2"}));
  EXPECT_EQ(q.all(""), (std::vector<std::string>{"", "f"}));
  EXPECT_FALSE(q.has("y"));
  EXPECT_FALSE(q.has("y;"));
  EXPECT_FALSE(q.has("gr"));
  EXPECT_FALSE(q.has("grantx"));
  EXPECT_FALSE(Query::parse("").has(""));
  EXPECT_FALSE(Query::parse("&&&").has(""));
  // forEach stops once the callback returns false. After "3" the size reaches 2 and the callback
  // returns false, so "4" is never visited.
  std::vector<std::string> seen;
  Query::parse("g=1&h=2&g=3&g=4").forEach("g", [&](std::string value) {
    seen.push_back(value);
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "3"}));
}

// Paths and queries share the percent-decoding, but only a query reads "+" as a space.
TEST(Query, RequestPathsKeepThePlusSign) {
  std::string path, rawQuery;
  // The path is percent-decoded with "+" kept literal, while the raw query is returned undecoded.
  ASSERT_TRUE(splitTarget("/a+b%2Bc%20d?x=1+2", path, rawQuery));
  EXPECT_EQ(path, "/a+b+c d");
  EXPECT_EQ(rawQuery, "x=1+2");
  // A truncated or non-hex escape fails the whole split.
  for (const char* bad : {"/x%zz", "/x%2", "/x%"}) {
    EXPECT_FALSE(splitTarget(bad, path, rawQuery)) << bad;
  }
}

// Leading spaces and tabs are skipped, but a newline gives 0. Trailing text is ignored, so "2abc"
// gives 2 and "1.9" gives 1. The value is read as a signed 64-bit number and reduced modulo 2^32,
// so "-1" gives 4294967295 and "4294967297" gives 1. Anything beyond the 64-bit range gives 0.
TEST(ScreenshotCommand, DisplayIndexArgument) {
  const std::pair<std::string, uint32_t> cases[] = {
      {"", 0},
      {"1", 1},
      {"2abc", 2},
      {"abc", 0},
      {"1.9", 1},
      {"+7", 7},
      {"-1", 4294967295u},
      {"4294967296", 0},
      {"4294967297", 1},
      {"  \t3", 3},
      {"\n3", 0},
      {" \n3", 0},
      {"+", 0},
      {"--1", 0},
      {"9223372036854775807", 4294967295u},
      {"9223372036854775808", 0},
      {"-9223372036854775808", 0},
      {"-9223372036854775807", 1},
      {"99999999999999999999", 0},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(parseDisplayIndexArgument(arg), want) << arg;
}

// window_id takes only decimal digits from 1 to 4294967295, leading zeros allowed, and its first
// value wins. Signs, a leading space and trailing letters are refused. An empty window_id counts
// as absent, so the display target is chosen.
TEST(ScreenshotQuery, ChoosesAndChecksTheTarget) {
  auto window = [](std::string_view q) -> std::optional<uint32_t> {
    auto t = captureTargetFromQuery(q);
    if (!t || !std::holds_alternative<WindowTarget>(*t)) return std::nullopt;
    return std::get<WindowTarget>(*t).windowId;
  };
  auto display = [](std::string_view q) -> std::optional<uint32_t> {
    auto t = captureTargetFromQuery(q);
    if (!t || !std::holds_alternative<DisplayTarget>(*t)) return std::nullopt;
    return std::get<DisplayTarget>(*t).index;
  };
  auto refusal = [](std::string_view q) -> std::string {
    auto t = captureTargetFromQuery(q);
    return t ? "" : t.error().message;
  };
  EXPECT_EQ(display(""), 0u);
  EXPECT_EQ(window("window_id=42&x=1"), 42u);
  EXPECT_EQ(window("window_id=007"), 7u);
  EXPECT_EQ(window("window_id=4294967295"), 4294967295u);
  EXPECT_EQ(window("window_id=5&window_id=x"), 5u);
  for (auto q : {"window_id=0", "window_id=4294967296", "window_id=+1", "window_id=-1",
                 "window_id=1a", "window_id=%201"}) {
    EXPECT_EQ(refusal(q), kWindowIdRefusal) << q;
  }
  EXPECT_EQ(display("window_id=&display=2"), 2u);  // empty window_id counts as absent

  auto rect = [](std::string_view q) -> std::optional<RectTarget> {
    auto t = captureTargetFromQuery(q);
    if (!t || !std::holds_alternative<RectTarget>(*t)) return std::nullopt;
    return std::get<RectTarget>(*t);
  };
  // Coordinates are read as numbers, so 1.5e2 becomes 150. Bounds run to ±10000000 for x and y, to
  // 32768 for width and to 4096 for height, with width and height at least 1.
  auto r = rect("x=-10000000&y=1.5e2&width=32768&height=4096&display=3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, -10000000);
  EXPECT_EQ(r->y, 150);
  EXPECT_TRUE(rect("x=%2B1&y=0&width=1&height=1"));
  // A number too small for a double is zero, a finite number like any other.
  auto tiny = rect("x=1e-400&y=0&width=1&height=1");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->x, 0);
  // An unescaped "+" decodes to a space, and a leading space makes the number unreadable.
  EXPECT_FALSE(rect("x=+1&y=0&width=1&height=1"));  // "+" is a space in a query
  // Any rect parameter, even height alone, selects a rect target. From then on, a missing
  // parameter is a numeric refusal, like NaN, Inf, 1e999, hex or a trailing space.
  for (auto q : {"x=1", "x=&y=0&width=1&height=1", "x=NaN&y=0&width=1&height=1",
                 "x=Inf&y=0&width=1&height=1", "x=1&y=0&width=1e999&height=1",
                 "x=0x10&y=0&width=1&height=1", "x=1 &y=0&width=1&height=1", "height=1",
                 // One plus sign at most, and never before a minus: "+-5" is not -5.
                 "x=%2B-5&y=0&width=1&height=1", "x=%2B%2B5&y=0&width=1&height=1"}) {
    EXPECT_EQ(refusal(q), kRectNumericRefusal) << q;
  }
  // These values parse but fall outside the bounds. That includes 1e-400 as a width, which reads
  // as zero.
  for (auto q :
       {"x=0&y=0&width=32768&height=4097", "x=0&y=0&width=0&height=1", "x=0&y=0&width=1&height=-1",
        "x=10000000.5&y=0&width=1&height=1", "x=0&y=-10000001&width=1&height=1",
        "x=0&y=0&width=32769&height=1", "x=0&y=0&width=1e-400&height=1"}) {
    EXPECT_EQ(refusal(q), kRectBoundsRefusal) << q;
  }

  // The display index wraps modulo 2^32 where window_id refuses. The first display value wins even
  // when it is empty, which gives 0. Negative, fractional, non-numeric and beyond-64-bit values
  // are refused.
  EXPECT_EQ(display("display=%2B1"), 1u);
  EXPECT_EQ(display("display=4294967297"), 1u);
  EXPECT_EQ(display("display=&display=5"), 0u);
  for (auto q :
       {"display=-1", "display=1.5", "display=x", "display=+-1", "display=99999999999999999999"}) {
    EXPECT_EQ(refusal(q), kDisplayRefusal) << q;
  }
}

}  // namespace
}  // namespace vorlane::agent
