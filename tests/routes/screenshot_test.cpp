#include "routes/screenshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "agent/serve.h"
#include "agent/temp_dir.h"
#include "fakes/native_fake.h"

namespace vorlane::agent {
namespace {

namespace fs = std::filesystem;

class ScreenshotRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  HttpResponse get(std::string query, std::string method = "GET") {
    StringBody body("");
    HttpResponse res =
        testing::serve(handleScreenshot, std::move(method), "/screenshot", body, std::move(query));
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "temporary file or folder left behind";
    return res;
  }

  testing::TempDir tmp;
};

TEST_F(ScreenshotRoute, AnswersWithThePngBytes) {
  HttpResponse res = get("");
  EXPECT_EQ(res.status, 200);
  const auto& png = fake::fakePng();
  EXPECT_EQ(res.body, std::string(png.begin(), png.end()));
  EXPECT_EQ(res.header("Content-Type"), "image/png");
  EXPECT_EQ(res.header("X-Vorlane-Identity"), "Vorlane");
  EXPECT_EQ(res.header("X-Vorlane-Bundle-Id"), "com.vorlane.desktop");
  EXPECT_EQ(res.header("Content-Length"), std::to_string(png.size()));
  ASSERT_FALSE(fake::calls().empty());
  // The capture wrote into a private folder of the temporary directory.
  bool sawCapture = false;
  for (const std::string& c : fake::calls()) {
    if (!c.starts_with("capture_display_png 0 ")) continue;
    sawCapture = true;
    EXPECT_NE(c.find(tmp.path() + "/vorlane-native-shot-"), std::string::npos) << c;
    EXPECT_NE(c.find(".png"), std::string::npos) << c;
  }
  EXPECT_TRUE(sawCapture);
}

TEST_F(ScreenshotRoute, ModesReachTheirCaptures) {
  EXPECT_EQ(get("window_id=9&x=1").status, 200);
  EXPECT_EQ(get("x=1&y=2&width=3&height=4&display=1").status, 200);
  EXPECT_EQ(get("display=%2B1").status, 200);
  std::vector<std::string> captures;
  for (const std::string& c : fake::calls()) {
    if (c.starts_with("capture_")) captures.push_back(c.substr(0, c.find(" /")));
  }
  EXPECT_EQ(captures, (std::vector<std::string>{"capture_window_png 9", "capture_rect_png 1 2 3 4",
                                                "capture_display_png 1"}));
}

TEST_F(ScreenshotRoute, RefusalsAndFailures) {
  HttpResponse bad = get("window_id=0");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"window_id must be a positive integer","ok":false})");

  HttpResponse head = get("", "HEAD");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, R"({"error":"GET only","ok":false})");

  fake::configure([](fake::NativeState& s) {
    s.captureCode = -2;
    s.captureMessage = "display index out of range";
  });
  HttpResponse failed = get("display=7");
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(failed.body, R"({"error":"display index out of range","ok":false,"rc":-2})");
  EXPECT_EQ(failed.header("Content-Type"), "application/json");
}

TEST_F(ScreenshotRoute, UnusableTempDirIs500) {
  ::setenv("TMPDIR", (tmp / "missing").c_str(), 1);
  HttpResponse res = get("");
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("no such file or directory"), std::string::npos) << res.body;
}

}  // namespace
}  // namespace vorlane::agent
