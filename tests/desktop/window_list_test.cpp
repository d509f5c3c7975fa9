#include "desktop/window_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/identity.h"
#include "desktop/lock_probe.h"
#include "desktop/window_server_lock.h"
#include "fakes/native_fake.h"

namespace vorlane::desktop {
namespace {

using fake::FakeWindow;
using testing::lockHeldElsewhere;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

class WindowListTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override { fake::reset(); }

  static json::Object listOf(std::vector<FakeWindow> windows) {
    fake::configure([&](fake::NativeState& s) { s.windows = std::move(windows); });
    return windowList();
  }
  static std::string encoded(const json::Object& o) {
    Result<std::string> text = json::encode(o);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }
};

TEST_F(WindowListTest, ConvertsRecordsInNativeOrder) {
  json::Object result = listOf({
      {3000000000u, 412, -10.7, 20.2, 300.9, 200.5, "Finder", "Downloads"},
      {12, -1, 0, 0, 2.0, 2.0, "Dock", ""},
      {5, 9, 1, 1, 50, 50, "", ""},
  });
  EXPECT_EQ(
      encoded(result),
      R"({"identity":{"bundle_id":"com.vorlane.desktop","display_name":"Vorlane"},)"
      R"("ok":true,"windows":[)"
      R"({"app":"Finder","hwnd":3000000000,"pid":412,"rect":[-10,20,290,220],"title":"Downloads"},)"
      R"({"app":"Dock","hwnd":12,"pid":-1,"rect":[0,0,2,2],"title":"Dock"},)"
      R"({"app":"","hwnd":5,"pid":9,"rect":[1,1,51,51],"title":""}]})");
  EXPECT_EQ(fake::calls(), (std::vector<std::string>{"copy_window_info", "free_window_info 3"}));
  EXPECT_EQ(fake::liveListings(), 0);
}

TEST_F(WindowListTest, KeepsOnlyWindowsOfAtLeastTwoByTwoPoints) {
  struct Case {
    double width, height;
    bool listed;
  };
  const std::vector<Case> cases = {
      {2.0, 2.0, true},  {2.99, 2.5, true},   {1.99, 500, false},   {500, 1.99, false},
      {0, 0, false},     {-5, 300, false},    {kNaN, 300, false},   {300, kNaN, false},
      {kInf, 300, true}, {-kInf, 300, false}, {1e300, 1e300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    fake::reset();
    json::Object result = listOf({{1, 1, 0, 0, c.width, c.height, "A", "B"}});
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["windows"].size(), c.listed ? 1u : 0u);
    EXPECT_EQ(fake::liveListings(), 0);
  }
}

TEST_F(WindowListTest, NothingLargeEnoughGivesAnEmptyArray) {
  for (auto windows : {std::vector<FakeWindow>{}, std::vector<FakeWindow>{{1, 1, 0, 0, 1, 1}}}) {
    fake::reset();
    json::Object result = listOf(windows);
    EXPECT_TRUE(result["windows"].is_array());
    EXPECT_TRUE(result["windows"].empty());
    EXPECT_EQ(result["identity"], agentIdentity());
    // A count of 0 still hands back a block that must be released.
    EXPECT_EQ(fake::calls().back(), "free_window_info " + std::to_string(windows.size()));
    EXPECT_EQ(fake::liveListings(), 0);
  }
}

TEST_F(WindowListTest, ExtremeBoundsStayDefined) {
  struct Simple {
    double x, width;
    std::vector<int64_t> edges;  // left, right
  };
  const std::vector<Simple> simple = {
      {kNaN, 10, {0, 10}},
      {1e300, 10, {kMax, kMax}},
      {-1e300, 10, {kMin, kMin + 10}},
      {kInf, 10, {kMax, kMax}},
      {-kInf, 10, {kMin, kMin + 10}},
      {9.2e18, 9.2e18, {9200000000000000000, kMax}},
      {-0.9, 2.9, {0, 2}},
  };
  for (const Simple& c : simple) {
    SCOPED_TRACE(std::to_string(c.x) + " + " + std::to_string(c.width));
    fake::reset();
    json::Object result = listOf({{1, 1, c.x, c.x, c.width, c.width, "A", "B"}});
    ASSERT_EQ(result["windows"].size(), 1u);
    const json::Object& rect = result["windows"][0]["rect"];
    EXPECT_EQ(rect, json::Object::array({c.edges[0], c.edges[0], c.edges[1], c.edges[1]}));
  }
}

TEST_F(WindowListTest, NamesAreEscapedWhenEncoded) {
  json::Object result = listOf({{1, 2, 0, 0, 10, 10, "A&B <Tools>", "x < y > z & \"q\""}});
  std::string text = encoded(result);
  EXPECT_NE(text.find(R"("app":"A\u0026B \u003cTools\u003e")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("title":"x \u003c y \u003e z \u0026 \"q\"")"), std::string::npos) << text;
}

TEST_F(WindowListTest, NativeFailureIsTheErrorObjectAndNothingIsReleased) {
  const std::vector<std::pair<int, std::string>> cases = {
      {-1, "CGWindowListCopyWindowInfo returned no result"},
      {-2, "window list count is outside supported bounds"},
      {-3, "could not allocate window list"},
  };
  for (const auto& [code, message] : cases) {
    fake::reset();
    fake::configure([&](fake::NativeState& s) {
      s.windowListCode = code;
      s.windowListMessage = message;
    });
    json::Object result = windowList();
    json::Object expected = {{"ok", false}, {"error", message}};
    EXPECT_EQ(result, expected);
    EXPECT_EQ(fake::calls(), std::vector<std::string>{"copy_window_info"});
    EXPECT_FALSE(lockHeldElsewhere());
  }
}

TEST_F(WindowListTest, LockIsHeldFromTheCopyUntilTheRelease) {
  std::vector<std::pair<std::string, bool>> seen;
  fake::configure([&](fake::NativeState& s) {
    s.windows = {{1, 1, 0, 0, 10, 10, "A", "B"}};
    s.onCall = [&](const std::string& call) { seen.emplace_back(call, lockHeldElsewhere()); };
  });
  json::Object result = windowList();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"copy_window_info", true},
                                                             {"free_window_info 1", true}}));
  EXPECT_FALSE(lockHeldElsewhere());
}

TEST(TruncateToInt64, TruncatesTowardZeroAndSaturates) {
  EXPECT_EQ(truncateToInt64(-10.7), -10);
  EXPECT_EQ(truncateToInt64(1.99), 1);
  EXPECT_EQ(truncateToInt64(-0.5), 0);
  EXPECT_EQ(truncateToInt64(kNaN), 0);
  EXPECT_EQ(truncateToInt64(9223372036854775808.0), kMax);
  EXPECT_EQ(truncateToInt64(-9223372036854775808.0), kMin);
  EXPECT_EQ(truncateToInt64(9223372036854774784.0), 9223372036854774784);
  EXPECT_EQ(truncateToInt64(-kInf), kMin);
}

}  // namespace
}  // namespace vorlane::desktop
