#include "http/router.h"

#include <gtest/gtest.h>

namespace vorlane::agent {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Call {
  HttpResponse response;
  StringBody body{"{\"x\":1}"};
  bool ran = false;
};

Router testRouter(bool& ran) {
  Router router;
  router.handle("/info", requireAgentKey(kKey, [&ran](const HttpRequest& req, HttpResponse& res) {
                  ran = true;
                  if (!requireGet(req, res)) return;
                  writeJSON(res, json::Object{{"ok", true}});
                }));
  router.handle("/input", requireAgentKey(kKey, [&ran](const HttpRequest& req, HttpResponse& res) {
                  ran = true;
                  if (!requirePost(req, res)) return;
                  (void)req.body->readAll(100);
                  writeJSON(res, json::Object{{"ok", true}});
                }));
  router.handle("/health", [](const HttpRequest& req, HttpResponse& res) {
    if (!requireGet(req, res)) return;
    writeJSON(res, json::Object{{"ok", true}});
  });
  return router;
}

HttpResponse run(const Router& router, std::string method, std::string target,
                 std::vector<std::pair<std::string, std::string>> headers, StringBody& body) {
  HttpRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  EXPECT_TRUE(splitTarget(req.target, req.path, req.rawQuery));
  for (const auto& [name, value] : headers) req.headers.add(name, value);
  req.body = &body;
  HttpResponse res;
  router.dispatch(req, res);
  return res;
}

TEST(Router, KeyCheckComesFirst) {
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    bool handlerRan;
  };
  const std::string refused = R"({"error":"missing or wrong X-Vorlane-Agent-Key","ok":false})";
  std::string upper = kKey;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const Case cases[] = {
      {"GET", "/info", {}, 401, refused, false},
      {"GET", "/info", {{"X-Vorlane-Agent-Key", ""}}, 401, refused, false},
      {"GET", "/info", {{"X-Vorlane-Agent-Key", upper}}, 401, refused, false},
      {"GET", "/info", {{"X-Vorlane-Agent-Key", kKey.substr(1)}}, 401, refused, false},
      {"GET", "/info", {{"X-Vorlane-Agent-Key", kKey + "0"}}, 401, refused, false},
      {"POST", "/info", {{"X-Vorlane-Agent-Key", "wrong"}}, 401, refused, false},
      {"HEAD", "/info", {}, 401, refused, false},
      {"POST", "/input", {}, 401, refused, false},
      // Header names match without regard to case; only the first value counts.
      {"GET", "/info", {{"x-vorlane-agent-key", kKey}}, 200, R"({"ok":true})", true},
      {"GET",
       "/info",
       {{"X-Vorlane-Agent-Key", kKey}, {"X-Vorlane-Agent-Key", "x"}},
       200,
       R"({"ok":true})",
       true},
      {"GET",
       "/info",
       {{"X-Vorlane-Agent-Key", "x"}, {"X-Vorlane-Agent-Key", kKey}},
       401,
       refused,
       false},
      {"POST",
       "/info",
       {{"X-Vorlane-Agent-Key", kKey}},
       405,
       R"({"error":"GET only","ok":false})",
       true},
      {"HEAD",
       "/info",
       {{"X-Vorlane-Agent-Key", kKey}},
       405,
       R"({"error":"GET only","ok":false})",
       true},
      {"get",
       "/info",
       {{"X-Vorlane-Agent-Key", kKey}},
       405,
       R"({"error":"GET only","ok":false})",
       true},
      {"GET",
       "/input",
       {{"X-Vorlane-Agent-Key", kKey}},
       405,
       R"({"error":"POST only","ok":false})",
       true},
      {"GET", "/health", {}, 200, R"({"ok":true})", false},
      {"HEAD", "/health", {}, 405, R"({"error":"GET only","ok":false})", false},
  };
  for (const Case& c : cases) {
    bool ran = false;
    Router router = testRouter(ran);
    StringBody body("{}");
    HttpResponse res = run(router, c.method, c.path, c.headers, body);
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(ran, c.handlerRan);
    if (c.status != 200) {
      EXPECT_FALSE(body.touched());  // a refused request never reads its body
    }
  }
}

TEST(Router, UnknownPathsArePlainText404WithoutKeyCheck) {
  bool ran = false;
  Router router = testRouter(ran);
  for (std::string target : {"/info/", "/INFO", "/", "/infox", "/health/", "/nope?x=1", "//info"}) {
    for (bool withKey : {false, true}) {
      StringBody body("");
      std::vector<std::pair<std::string, std::string>> headers;
      if (withKey) headers.emplace_back("X-Vorlane-Agent-Key", kKey);
      HttpResponse res = run(router, "GET", target, headers, body);
      EXPECT_EQ(res.status, 404) << target;
      EXPECT_EQ(res.body, "404 page not found\n");
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_FALSE(ran);
}

TEST(Router, QueryDoesNotChangeTheRoute) {
  bool ran = false;
  Router router = testRouter(ran);
  StringBody body("");
  HttpResponse res = run(router, "GET", "/info?x=1", {{"X-Vorlane-Agent-Key", kKey}}, body);
  EXPECT_EQ(res.status, 200);
  // A percent-encoded path is matched after decoding.
  res = run(router, "GET", "/%69nfo", {{"X-Vorlane-Agent-Key", kKey}}, body);
  EXPECT_EQ(res.status, 200);
}

}  // namespace
}  // namespace vorlane::agent
