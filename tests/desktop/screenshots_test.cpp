/*
 * Tests the three screenshot entry points and screenshotResult against the native fake, which
 * records each native call, writes a fake PNG and can be set to fail with a code and message. Each
 * fixture test resets the fake and works in a per-process temporary folder. Results are checked by
 * their exact key set and values, by the recorded native calls, and by whether the window-server
 * lock is held during and after the native call. The last test runs captures and window listings
 * from several threads and uses the fake's call hook to detect any overlap in the native layer.
 */
#include "desktop/screenshots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/lock_probe.h"
#include "desktop/window_list.h"
#include "desktop/window_server_lock.h"
#include "fakes/native_fake.h"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::lockHeldElsewhere;

// Keys come in the object's iteration order; the expected lists below are alphabetical and pin
// exactly which keys appear.
std::vector<std::string> keysOf(const json::Object& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

class ScreenshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    dir_ = fs::temp_directory_path() / ("vorlane-shot-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fake::reset();
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

struct Capture {
  const char* name;
  std::function<json::Object(const std::string&)> run;
  const char* call;  // the recorded native call, before the path
};

// Built once as a function-local static. The arguments include negative and fractional rect
// values, a zero, and a window id above 2147483647, and each must appear unchanged in the recorded
// call.
const std::vector<Capture>& captures() {
  static const std::vector<Capture> all = {
      {"display", [](const std::string& p) { return screenshot(3, p); }, "capture_display_png 3"},
      {"rect", [](const std::string& p) { return screenshotRect(-1.5, 2, 0, 4.25, p); },
       "capture_rect_png -1.5 2 0 4.25"},
      {"window", [](const std::string& p) { return screenshotWindow(4000000000u, p); },
       "capture_window_png 4000000000"},
  };
  return all;
}

TEST_F(ScreenshotTest, SuccessReportsPathAndSizeUnderTheLock) {
  for (const Capture& c : captures()) {
    SCOPED_TRACE(c.name);
    fake::reset();
    bool heldDuringCapture = false;
    fake::configure([&](fake::NativeState& s) {
      // The hook runs inside the native call, so this records the lock state while the capture is
      // in progress.
      s.onCall = [&](const std::string&) { heldDuringCapture = lockHeldElsewhere(); };
    });
    std::string out = path(std::string(c.name) + ".png");
    json::Object result = c.run(out);

    EXPECT_EQ(keysOf(result), (std::vector<std::string>{"bytes", "ok", "path"}));
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["path"], out);
    EXPECT_EQ(result["bytes"], static_cast<int64_t>(fake::fakePng().size()));
    // Exactly one native call per capture, with the output path appended after a space.
    EXPECT_EQ(fake::calls(), std::vector<std::string>{std::string(c.call) + " " + out});
    EXPECT_TRUE(heldDuringCapture);
    // The lock is released once the capture returns.
    EXPECT_FALSE(lockHeldElsewhere());
  }
}

TEST_F(ScreenshotTest, NativeFailuresCarryCodeAndMessage) {
  struct Case {
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {-1, "no active displays"},
      {-2, "display index 1 out of range (1 displays)"},
      {-3, "no image"},
      {-4, "CGImageDestinationCreateWithURL failed"},
      {-5, "CGImageDestinationFinalize failed"},
      {-6, "window image function not found"},
      {-7, "width and height must be positive"},
      {-8, "window id must not be 0"},
      // Any non-zero code is a failure, also a positive one without a message.
      {7, ""},
  };
  for (const Capture& c : captures()) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(k.code));
      fake::reset();
      fake::configure([&](fake::NativeState& s) {
        s.captureCode = k.code;
        s.captureMessage = k.message;
      });
      json::Object result = c.run(path("x.png"));
      // A failure result carries rc and error but no path or bytes.
      EXPECT_EQ(keysOf(result), (std::vector<std::string>{"error", "ok", "rc"}));
      EXPECT_EQ(result["ok"], false);
      EXPECT_EQ(result["error"], k.message);
      EXPECT_EQ(result["rc"], k.code);
      // The lock is released on the failure path too.
      EXPECT_FALSE(lockHeldElsewhere());
    }
  }
}

TEST_F(ScreenshotTest, LongNativeMessageIsCutToTheBuffer) {
  fake::configure([](fake::NativeState& s) {
    s.captureCode = -3;
    s.captureMessage = std::string(700, 'm');
  });
  json::Object result = screenshot(0, path("x.png"));
  // One byte of the buffer is kept for the terminator, so the long message comes back one
  // character shorter than the buffer.
  EXPECT_EQ(result["error"], std::string(kNativeMessageBufferSize - 1, 'm'));
}

TEST(ScreenshotResult, ReadsTheMessageOnlyUpToTheBufferEnd) {
  std::vector<char> buf(kNativeMessageBufferSize, 'z');  // no terminator at all
  json::Object result = screenshotResult("p.png", -3, buf.data());
  // With no terminator, reading stops at the buffer end and yields exactly buffer-size characters.
  EXPECT_EQ(result["error"], std::string(kNativeMessageBufferSize, 'z'));

  std::vector<char> twoTexts(kNativeMessageBufferSize, '\0');
  // The 12 bytes are "first" (5), a terminator and "second" (6); reading stops at the first
  // terminator.
  std::memcpy(twoTexts.data(), "first\0second", 12);
  EXPECT_EQ(screenshotResult("p.png", -1, twoTexts.data())["error"], "first");
}

TEST_F(ScreenshotTest, SuccessWithoutFileIsAStatFailure) {
  std::vector<char> buf(kNativeMessageBufferSize, '\0');
  std::string gone = path("gone.png");
  // rc 0 reports success, but the file size is read afterwards, so a missing file becomes a
  // failure without an rc key.
  json::Object result = screenshotResult(gone, 0, buf.data());
  EXPECT_EQ(keysOf(result), (std::vector<std::string>{"error", "ok"}));
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"],
            "wrote but cannot stat " + gone + ": stat " + gone + ": no such file or directory");
}

TEST_F(ScreenshotTest, EmptyFileIsReportedWithItsSize) {
  std::vector<char> buf(kNativeMessageBufferSize, '\0');
  std::string empty = path("empty.png");
  std::ofstream(empty).close();
  json::Object result = screenshotResult(empty, 0, buf.data());
  EXPECT_EQ(result["ok"], true);
  // A zero-byte file still counts as success, with bytes 0.
  EXPECT_EQ(result["bytes"], 0);
}

TEST_F(ScreenshotTest, RelativePathIsUsedAndEchoedUnchanged) {
  fs::path before = fs::current_path();
  // The working directory is changed so the relative path resolves inside dir_, and it is restored
  // before the checks so later tests run in the original directory.
  fs::current_path(dir_);
  json::Object result = screenshot(0, "rel.png");
  fs::current_path(before);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["path"], "rel.png");
  EXPECT_TRUE(fs::exists(dir_ / "rel.png"));
}

// Captures and listings from many threads never overlap in the native layer: each one
// marks itself busy at its native call and the mark is checked by every other.
TEST(ConcurrentWindowServer, CapturesAndListingsRunOneAtATime) {
  fake::reset();
  std::atomic<int> busy{0};
  std::atomic<int> overlaps{0};
  fake::configure([&](fake::NativeState& s) {
    s.windows = {{7, 70, 0, 0, 100, 100, "App", "Doc"}};
    s.onCall = [&](const std::string& call) {
      // rfind(prefix, 0) == 0 is a starts-with test; copy_window_info begins a listing and
      // free_window_info ends it.
      bool starts = call.rfind("capture_", 0) == 0 || call == "copy_window_info";
      bool ends = call.rfind("free_window_info", 0) == 0;
      // fetch_add returns the previous count, so a nonzero value means another capture or listing
      // was already inside.
      if (starts && busy.fetch_add(1) != 0) overlaps.fetch_add(1);
      // The sleep widens each busy window so that an overlap would be likely to show.
      if (starts || ends) std::this_thread::sleep_for(std::chrono::microseconds(200));
      // A capture ends with its native call; a listing ends when its copy is released.
      if (call.rfind("capture_", 0) == 0 || ends) busy.fetch_sub(1);
    };
  });
  std::string dir = fs::temp_directory_path().string();
  std::string stem = dir + "/vorlane-concurrent-" + std::to_string(::getpid()) + "-";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Six threads of 20 rounds each: even threads list windows and odd ones capture window 7, 60 of
  // each.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each capture thread writes its own file, and the files of threads 1, 3 and 5 are removed
        // afterwards.
        std::string out = stem + std::to_string(t) + ".png";
        json::Object r = t % 2 == 0 ? windowList() : screenshotWindow(7, out);
        if (r["ok"] != true) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < 6; t += 2) fs::remove(stem + std::to_string(t) + ".png");
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  // Every copied window list was released.
  EXPECT_EQ(fake::liveListings(), 0);
  EXPECT_FALSE(lockHeldElsewhere());
  fake::reset();
}

}  // namespace
}  // namespace vorlane::desktop
