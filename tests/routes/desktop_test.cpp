#include "routes/desktop.h"

#include <gtest/gtest.h>

#include <new>

#include "agent/failing_new.h"
#include "agent/recording_runner.h"
#include "agent/serve.h"
#include "fakes/native_fake.h"

namespace vorlane::agent {
namespace {

using testing::RecordingRunner;

struct Answer {
  int status;
  json::Record body;
  std::string raw;
};

Answer call(const Handler& handler, std::string method, std::string body, std::string query = "") {
  StringBody source(std::move(body));
  HttpResponse res = testing::serve(handler, std::move(method), "/x", source, std::move(query));
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  Result<json::Record> parsed = json::parse(res.body);
  return Answer{res.status, parsed ? *parsed : json::Record(), res.body};
}

class DesktopRoutes : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  RecordingRunner runner;
};

TEST_F(DesktopRoutes, FocusRunsOpenWithTheTrimmedName) {
  Handler focus = makeFocusHandler(runner.tools());
  Answer a = call(focus, "POST", R"({"APP":"  Safari  ","other":1} trailing junk)");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["app"], "Safari");
  EXPECT_EQ(a.body["focused"], true);
  EXPECT_EQ(a.body["identity"]["bundle_id"], "com.vorlane.desktop");
  ASSERT_EQ(runner.requests().size(), 1u);
  EXPECT_EQ(runner.requests()[0].path, "/sim/usr/bin/open");
  EXPECT_EQ(runner.requests()[0].args, (std::vector<std::string>{"-a", "Safari"}));
  EXPECT_FALSE(runner.requests()[0].stdinData.has_value());
  EXPECT_TRUE(runner.requests()[0].discardStderr);
  EXPECT_TRUE(runner.requests()[0].discardStdout);
}

TEST_F(DesktopRoutes, FocusRefusals) {
  Handler focus = makeFocusHandler(runner.tools());
  const std::string refusal = std::string(kAppNameRefusal);
  std::string threeByte;
  for (int i = 0; i < 100; ++i) threeByte += "\u20ac";
  struct Case {
    std::string body;
    int status;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"", 400, "bad json: EOF"},
      {"  \n ", 400, "bad json: EOF"},
      {R"({"app":7})", 400, "bad json: "},
      {R"({"app":)", 400, "bad json: "},
      {"[1]", 400, "bad json: "},
      {R"({})", 400, refusal},
      {R"({"app":null})", 400, refusal},
      {R"({"app":"   "})", 400, refusal},
      {R"({"app":"a\u0000b"})", 400, refusal},
      {R"({"app":")" + std::string(256, 'a') + "\"}", 400, refusal},
      {R"({"app":")" + threeByte + "\"}", 400, refusal},
      {R"({"app":"-n"})", 400, refusal},
      {R"({"app":"--args"})", 400, refusal},
      // The first value must end within 8192 bytes.
      {R"({"app":"x","pad":")" + std::string(9000, 'p') + "\"}", 400, "bad json: "},
  };
  for (const Case& c : cases) {
    Answer a = call(focus, "POST", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 40);
    std::string error = a.body.value("error", "");
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    } else {
      EXPECT_EQ(error, c.error) << c.body.substr(0, 40);
    }
  }
  EXPECT_TRUE(runner.requests().empty());

  Answer a = call(focus, "POST", R"({"app":")" + std::string(255, 'a') + "\"}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(call(focus, "GET", R"({"app":"x"})").raw, R"({"error":"POST only","ok":false})");
}

TEST_F(DesktopRoutes, FocusReadsNothingPastItsFirstValue) {
  Handler focus = makeFocusHandler(runner.tools());
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::string::npos}) {
    StringBody body(R"( {"app":"Notes","n":[1,-2e3,"}"]} {"app":"Other"} junk)", piece);
    HttpResponse res = testing::serve(focus, "POST", "/focus", body);
    EXPECT_EQ(res.status, 200) << res.body;
    if (piece == 1) {
      // Arriving a byte at a time, the body is read up to its first value's end and no further.
      Result<std::string> rest = body.readAll(100);
      ASSERT_TRUE(rest);
      EXPECT_EQ(*rest, R"( {"app":"Other"} junk)");
    }
  }
  // A number is complete only once something follows it.
  StringBody number("12", 1);
  HttpResponse res = testing::serve(focus, "POST", "/focus", number);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(*number.readAll(100), "");
  ASSERT_EQ(runner.requests().size(), 3u);
  EXPECT_EQ(runner.requests()[0].args, (std::vector<std::string>{"-a", "Notes"}));
}

TEST_F(DesktopRoutes, FocusReportsOpenFailureWithoutIdentity) {
  Handler focus = makeFocusHandler(runner.tools());
  runner.answer(fail("exit status 1"));
  Answer a = call(focus, "POST", R"({"app":"Nope"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.raw, R"({"error":"exit status 1","ok":false})");
}

TEST_F(DesktopRoutes, InputCountsAndValidation) {
  auto actions = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"action":"move","x":1,"y":1})";
    return s + "]";
  };
  const std::string count = std::string(kInputCountRefusal);
  EXPECT_EQ(call(handleInput, "POST", "[]").body["error"], count);
  EXPECT_EQ(call(handleInput, "POST", "null").body["error"], count);
  EXPECT_EQ(call(handleInput, "POST", actions(257)).body["error"], count);
  EXPECT_EQ(call(handleInput, "POST", actions(256)).status, 200);
  // Past the limit the list is still read to its end: its faults come before its count.
  // (About 1 MiB of empty objects, the most a body holds.)
  std::string many = "[{}";
  std::size_t elements = 1;
  for (; many.size() + 16 <= kInputBodyLimit; ++elements) many += ",{}";
  EXPECT_EQ(call(handleInput, "POST", many + "]").raw,
            R"({"error":"input requires between 1 and 256 actions","ok":false})");
  EXPECT_EQ(call(handleInput, "POST", many + R"(,{"x":"a"}])").raw,
            R"({"error":"bad json: input action )" + std::to_string(elements) +
                R"(: cannot read string into number field \"x\"","ok":false})");
  EXPECT_EQ(call(handleInput, "POST", many + R"(,{"x":"a"})").raw,
            R"({"error":"bad json: unexpected end of JSON input","ok":false})");

  Answer trailing = call(handleInput, "POST", "[] x");
  EXPECT_EQ(trailing.status, 400);
  EXPECT_TRUE(trailing.body["error"].get<std::string>().starts_with("bad json: "));
  EXPECT_TRUE(
      call(handleInput, "POST", "").body["error"].get<std::string>().starts_with("bad json: "));
  Answer invalid = call(handleInput, "POST", R"([{"action":"move","x":1e300}])");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body["error"], "action 0 has invalid coordinates");
  EXPECT_EQ(call(handleInput, "GET", "[]").raw, R"({"error":"POST only","ok":false})");

  // A body over 1 MiB is refused before decoding; exactly 1 MiB is read in full.
  std::string big = actions(1);
  std::string exact = big + std::string(kInputBodyLimit - big.size(), ' ');
  EXPECT_EQ(call(handleInput, "POST", exact).status, 200);
  EXPECT_EQ(call(handleInput, "POST", exact + " ").raw,
            R"({"error":"http: request body too large","ok":false})");
}

// Memory running out while a body is decoded is the server's failure: the answer is the
// fixed out-of-memory 500 (or the exception the router turns into it), never a 400 that
// blames the client's JSON. The bodies decode, then are refused on their content, so the
// handlers end before they act.
TEST_F(DesktopRoutes, MemoryRunningOutWhileDecodingIsNeverBadJSON) {
  struct Case {
    Handler handler;
    std::string body;
    std::string refusal;
  };
  const Case cases[] = {
      {handleInput, R"([{"action":"type","text":"Hi"},{"action":"move","x":1e300,"y":2}])",
       R"({"error":"action 1 has invalid coordinates","ok":false})"},
      {makeFocusHandler(runner.tools()), R"({"other":[1,{"k":"v"}],"app":"-x"})",
       R"({"error":")" + std::string(kAppNameRefusal) + R"(","ok":false})"},
  };
  for (const Case& c : cases) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(c.body + " allocation " + std::to_string(n));
      StringBody source(c.body);
      HttpResponse res;
      testing::allowAllocationFailures();
      testing::failAllocation(n);
      try {
        res = testing::serve(c.handler, "POST", "/x", source);
      } catch (const std::bad_alloc&) {
        res.status = -1;  // the router answers it with the out-of-memory 500
      }
      const bool failed = !testing::allocationFailurePending();
      testing::failAllocation(0);
      testing::allowAllocationFailures(false);
      if (!failed) {
        EXPECT_EQ(res.body, c.refusal);
        break;
      }
      EXPECT_EQ(res.body.find("bad json"), std::string::npos) << res.body;
      if (res.status == 500) {
        EXPECT_EQ(res.body, kOutOfMemoryBody);
      }
    }
  }
}

TEST_F(DesktopRoutes, InputWithoutAccessibilityIs409) {
  fake::configure([](fake::NativeState& s) { s.axTrusted = false; });
  Answer a = call(handleInput, "POST", R"([{"action":"move","x":1,"y":2}])");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["ok"], false);
  for (const std::string& c : fake::calls()) EXPECT_FALSE(c.starts_with("post_")) << c;
}

TEST_F(DesktopRoutes, WindowsAndFocusState) {
  fake::configure([](fake::NativeState& s) { s.focusedPid = 4242; });
  Answer state = call(handleFocusState, "GET", "");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body["frontmost_pid"], 4242);
  EXPECT_EQ(call(handleFocusState, "HEAD", "").raw, R"({"error":"GET only","ok":false})");

  EXPECT_EQ(call(handleWindows, "GET", "").status, 200);
  fake::configure([](fake::NativeState& s) {
    s.windowListCode = -1;
    s.windowListMessage = "no windows";
  });
  Answer failed = call(handleWindows, "GET", "");
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(failed.raw, R"({"error":"no windows","ok":false})");
}

TEST_F(DesktopRoutes, TCCRequestChecksEveryGrantFirst) {
  Handler request = makeTCCRequestHandler(runner.tools());
  for (std::string query : {"grant=Accessibility", "grant=accessibility&grant=", "grant=x"}) {
    Answer a = call(request, "POST", "", query);
    EXPECT_EQ(a.status, 400) << query;
    EXPECT_EQ(a.raw, R"({"error":"unknown permission","ok":false})");
  }
  EXPECT_TRUE(runner.requests().empty());
  EXPECT_EQ(call(request, "GET", "", "grant=accessibility").status, 405);

  Answer all = call(request, "POST", "");
  EXPECT_EQ(all.status, 200);
  EXPECT_TRUE(all.body["request"].contains("screen_recording"));
  EXPECT_TRUE(all.body["request"].contains("accessibility"));
  EXPECT_TRUE(all.body["request"].contains("removable_volumes"));

  Answer twice = call(request, "POST", "", "grant=accessibility&grant=accessibility");
  EXPECT_EQ(twice.status, 200);
  int prompts = 0;
  for (const std::string& c : fake::calls()) prompts += c.starts_with("ax_trusted_with_prompt");
  EXPECT_GE(prompts, 2);
}

TEST_F(DesktopRoutes, ReportsHaveTheirShapes) {
  Answer info = call(handleInfo, "GET", "");
  EXPECT_EQ(info.status, 200);
  EXPECT_FALSE(info.body.contains("ok"));
  EXPECT_EQ(info.body["main_display"], json::Record::parse("[2560,1600]"));
  EXPECT_EQ(info.body["cursor"].size(), 2u);
  Answer health = call(handleHealth, "GET", "");
  EXPECT_EQ(health.body["ok"], true);
  EXPECT_EQ(health.body["version"], "0.1.3");
  EXPECT_EQ(call(handleTCCStatus, "POST", "").status, 405);
}

}  // namespace
}  // namespace vorlane::agent
