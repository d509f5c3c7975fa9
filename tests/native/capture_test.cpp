// Captures of a display, a rectangle and a window into real PNG files, and every way a
// capture fails: its code, its message, the order of the checks, and what is left behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "native/macsim/image.h"
#include "native/macsim/sim_control.h"
#include "native/native.h"
#include "native/screen_capture.h"
#include "native/test_support.h"

namespace vorlane::native {
namespace {

using testing::readPng;
using testing::TempDir;

std::string messageOf(const char* buf) { return std::string(buf); }

class Capture : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset(testing::twoDisplays()); }
  void TearDown() override { sim::reset(); }

  // Every pixel of the file is the display's own pixel.
  static void expectDisplayImage(const std::string& path, const sim::Display& display) {
    auto png = readPng(path);
    ASSERT_TRUE(png.has_value()) << path;
    ASSERT_EQ(png->width, display.pixelWidth);
    ASSERT_EQ(png->height, display.pixelHeight);
    for (uint32_t y = 0; y < png->height; ++y) {
      for (uint32_t x = 0; x < png->width; ++x) {
        if (png->pixel(x, y) != sim::displayPixel(display, x, y)) {
          FAIL() << "pixel (" << x << ", " << y << ") of display " << display.id;
        }
      }
    }
  }

  TempDir dir_;
  char msg_[512] = {};
};

TEST_F(Capture, EachDisplayIsWrittenAtItsPixelSizeWithItsOwnPixels) {
  const auto displays = testing::twoDisplays().displays;
  ASSERT_EQ(capture_display_png(0, dir_.file("0.png").c_str(), msg_, 512), 0) << msg_;
  ASSERT_EQ(capture_display_png(1, dir_.file("1.png").c_str(), msg_, 512), 0) << msg_;
  expectDisplayImage(dir_.file("0.png"), displays[0]);
  expectDisplayImage(dir_.file("1.png"), displays[1]);  // 1280x960: scale 2

  auto a = readPng(dir_.file("0.png"));
  auto b = readPng(dir_.file("1.png"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->pixel(10, 10), b->pixel(10, 10));

  // The window server was asked for the display's bounds, on-screen windows, default image.
  const auto captures = sim::captures();
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_EQ(captures[1].rect.x, 800);
  EXPECT_EQ(captures[1].rect.width, 640);
  EXPECT_EQ(captures[1].listOption, 1u);
  EXPECT_EQ(captures[1].windowId, 0u);
  EXPECT_EQ(captures[1].imageOption, 0u);
}

TEST_F(Capture, TheDefaultDesktopGivesA2560By1600Png) {
  sim::reset();
  ASSERT_EQ(capture_display_png(0, dir_.file("main.png").c_str(), msg_, 512), 0) << msg_;
  expectDisplayImage(dir_.file("main.png"), sim::defaultDesktop().displays[0]);
}

TEST_F(Capture, RectangleHoldsTheDesktopPixelsItCovers) {
  const sim::Display first = testing::twoDisplays().displays[0];
  ASSERT_EQ(capture_rect_png(10, 20, 64, 32, dir_.file("r.png").c_str(), msg_, 512), 0) << msg_;
  auto png = readPng(dir_.file("r.png"));
  ASSERT_TRUE(png.has_value());
  ASSERT_EQ(png->width, 64u);
  ASSERT_EQ(png->height, 32u);
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      ASSERT_EQ(png->pixel(x, y), sim::displayPixel(first, 10 + x, 20 + y)) << x << "," << y;
    }
  }

  // Below the second display (480 high) there is no display: background.
  ASSERT_EQ(capture_rect_png(790, 470, 20, 20, dir_.file("edge.png").c_str(), msg_, 512), 0);
  png = readPng(dir_.file("edge.png"));
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->pixel(5, 5), sim::displayPixel(first, 795, 475));
  EXPECT_EQ(png->pixel(15, 15), sim::kBackgroundPixel);
}

TEST_F(Capture, WindowIsCapturedAloneAtNominalResolution) {
  ASSERT_EQ(capture_window_png(4243, dir_.file("w.png").c_str(), msg_, 512), 0) << msg_;
  auto png = readPng(dir_.file("w.png"));
  ASSERT_TRUE(png.has_value());
  ASSERT_EQ(png->width, 900u);
  ASSERT_EQ(png->height, 600u);
  for (uint32_t y = 0; y < png->height; y += 7) {
    for (uint32_t x = 0; x < png->width; x += 5) {
      ASSERT_EQ(png->pixel(x, y), sim::windowPixel(4243, x, y)) << x << "," << y;
    }
  }
  const auto request = sim::captures().back();
  EXPECT_TRUE(std::isinf(request.rect.x));  // CGRectNull: the window's own bounds
  EXPECT_EQ(request.listOption, 8u);
  EXPECT_EQ(request.windowId, 4243u);
  EXPECT_EQ(request.imageOption, 0x11u);
}

TEST_F(Capture, ASecondCaptureReplacesTheFile) {
  const auto displays = testing::twoDisplays().displays;
  const std::string path = dir_.file("shot.png");
  testing::writeFile(path, "not a png, and longer than nothing");
  ASSERT_EQ(capture_display_png(1, path.c_str(), msg_, 512), 0);
  ASSERT_EQ(capture_display_png(0, path.c_str(), msg_, 512), 0);
  expectDisplayImage(path, displays[0]);
  EXPECT_EQ(dir_.entries().size(), 1u);
}

// One failure case: how the desktop is set up, which capture runs, what it answers.
struct FailureCase {
  const char* name;
  std::function<void()> setUp;
  std::function<int(const char* path, char* msg, int len)> capture;
  int code;
  std::string message;
};

TEST_F(Capture, FailuresGiveTheirCodeAndMessageInCheckOrder) {
  auto noScreenRecording = [] {
    auto d = testing::twoDisplays();
    d.screenRecordingGranted = false;
    sim::setDesktop(d);
  };
  auto noDisplays = [] {
    auto d = testing::twoDisplays();
    d.displays.clear();
    sim::setDesktop(d);
  };
  auto noSymbol = [] { sim::removeSymbol("CGWindowListCreateImage"); };
  auto both = [](std::function<void()> a, std::function<void()> b) {
    return [a, b] {
      a();
      b();
    };
  };
  auto display = [](uint32_t index) {
    return [index](const char* p, char* m, int l) { return capture_display_png(index, p, m, l); };
  };
  auto rect = [](double x, double y, double w, double h) {
    return [=](const char* p, char* m, int l) { return capture_rect_png(x, y, w, h, p, m, l); };
  };
  auto window = [](uint32_t id) {
    return [id](const char* p, char* m, int l) { return capture_window_png(id, p, m, l); };
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string noSymbolMessage =
      "dlsym could not find CGWindowListCreateImage: dlsym(RTLD_DEFAULT, "
      "CGWindowListCreateImage): symbol not found";
  const std::string noImage =
      "screen image is unavailable -- Screen Recording not granted, or the target disappeared";

  const FailureCase cases[] = {
      {"list unreadable", [] { sim::failCall("CGGetActiveDisplayList"); }, display(0), -1,
       "CGGetActiveDisplayList failed or returned 0 displays (err=1000)"},
      {"no display before missing symbol", both(noDisplays, noSymbol), display(0), -1,
       "CGGetActiveDisplayList failed or returned 0 displays (err=0)"},
      {"index equal to count", noSymbol, display(2), -2, "display index 2 out of range (have 2)"},
      {"huge index", [] {}, display(4294967295u), -2,
       "display index 4294967295 out of range (have 2)"},
      {"display, missing symbol before no image", both(noSymbol, noScreenRecording), display(0), -6,
       noSymbolMessage},
      {"display, not granted", noScreenRecording, display(1), -3, noImage},
      {"rect, zero width before symbol", noSymbol, rect(0, 0, 0, 10), -7,
       "capture rectangle must have positive width and height"},
      {"rect, negative height", [] {}, rect(0, 0, 10, -1), -7,
       "capture rectangle must have positive width and height"},
      {"rect, NaN width", [] {}, rect(0, 0, nan, 10), -7,
       "capture rectangle must have positive width and height"},
      {"rect, NaN height", [] {}, rect(0, 0, 10, nan), -7,
       "capture rectangle must have positive width and height"},
      {"rect, missing symbol", noSymbol, rect(0, 0, 10, 10), -6, noSymbolMessage},
      {"rect, NaN origin gives no image", [] {}, rect(nan, 0, 10, 10), -3, noImage},
      {"rect, not granted", noScreenRecording, rect(0, 0, 10, 10), -3, noImage},
      {"window 0 before symbol", noSymbol, window(0), -8, "window id must be positive"},
      {"window, missing symbol", noSymbol, window(4242), -6, noSymbolMessage},
      {"window that is gone", [] {}, window(99), -3, noImage},
      {"window off screen",
       [] {
         auto d = testing::twoDisplays();
         d.windows[0].onScreen = false;
         sim::setDesktop(d);
       },
       window(4242), -3, noImage},
      {"no image before bad path", noScreenRecording, window(4242), -3, noImage},
      {"finalize fails", [] { sim::failCall("CGImageDestinationFinalize"); }, display(0), -5,
       "CGImageDestinationFinalize failed"},
      {"image refused", [] { sim::failCall("CGWindowListCreateImage"); }, rect(0, 0, 5, 5), -3,
       noImage},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset(testing::twoDisplays());
    c.setUp();
    const size_t live = sim::liveObjects();
    const std::string path = dir_.file("out.png");
    char msg[512] = {};
    EXPECT_EQ(c.capture(path.c_str(), msg, 512), c.code);
    EXPECT_EQ(messageOf(msg), c.message);
    // What a failed finalize leaves at the path is the image writer's affair, not ours.
    if (c.code != -5) {
      EXPECT_FALSE(testing::exists(path));
      EXPECT_TRUE(dir_.entries().empty());
    }
    EXPECT_EQ(sim::liveObjects(), live);
  }
}

TEST_F(Capture, PathsWithoutADestinationFailAndLeaveNoFile) {
  // A path that is not UTF-8 has no file URL: the bridge itself refuses it, and inserts the
  // path's bytes, '%' included, unchanged.
  for (const std::string& path : {dir_.file("bad-\xff\xfe.png"), dir_.file("%s%n%d-\xff.png")}) {
    SCOPED_TRACE(path);
    const size_t live = sim::liveObjects();
    char msg[512] = {};
    EXPECT_EQ(capture_display_png(0, path.c_str(), msg, 512), -4);
    EXPECT_EQ(messageOf(msg), "CGImageDestinationCreateWithURL failed for path " + path);
    EXPECT_EQ(sim::liveObjects(), live);
  }
  // Whether the image writer refuses a path it cannot create at once or only when it
  // completes the file is its own affair: either way, no file.
  for (const std::string& path : {dir_.file("missing/shot.png"), std::string()}) {
    SCOPED_TRACE(path);
    const size_t live = sim::liveObjects();
    char msg[512] = {};
    const int code = capture_display_png(0, path.c_str(), msg, 512);
    EXPECT_TRUE(code == -4 || code == -5) << code;
    EXPECT_EQ(sim::liveObjects(), live);
  }
  EXPECT_TRUE(dir_.entries().empty());
}

// The window server answers a window that names none, or is not on screen, with an image
// of 0 by 0 pixels rather than none; the writer counts that as no image.
TEST_F(Capture, AnEmptyImageIsNoImageAndLeavesAnExistingFileAlone) {
  auto d = testing::twoDisplays();
  d.windows[1].onScreen = false;  // 4243
  sim::reset(d);
  const std::string path = dir_.file("keep.png");
  testing::writeFile(path, "earlier");
  for (uint32_t window : {99u, 4243u}) {
    SCOPED_TRACE(window);
    const size_t live = sim::liveObjects();
    char msg[512] = {};
    EXPECT_EQ(capture_window_png(window, path.c_str(), msg, 512), -3);
    EXPECT_EQ(messageOf(msg),
              "screen image is unavailable -- Screen Recording not granted, or the target "
              "disappeared");
    const sim::Capture asked = sim::captures().back();
    EXPECT_TRUE(asked.produced);  // an image was given, just an empty one
    EXPECT_EQ(asked.width, 0u);
    EXPECT_EQ(sim::liveObjects(), live);
  }

  // The writer on its own, given the window server's empty image, and images empty in one
  // direction only (which the simulated window server never gives, so they are made here).
  CGWindowListCreateImageFn createImage = resolve_CGWindowListCreateImage(msg_, 512);
  ASSERT_NE(createImage, nullptr);
  CGImageRef empty = createImage(CGRectNull, kCGWindowListOptionIncludingWindow, 99,
                                 kCGWindowImageNominalResolution);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(write_image_png(empty, path.c_str(), msg_, 512), -3);
  CGImageRelease(empty);
  for (auto [width, height] : {std::pair{10, 0}, std::pair{0, 10}}) {
    SCOPED_TRACE(std::to_string(width) + " by " + std::to_string(height));
    CGImageRef flat = createImage(CGRectMake(0, 0, 10, 10), kCGWindowListOptionOnScreenOnly,
                                  kCGNullWindowID, kCGWindowImageDefault);
    ASSERT_NE(flat, nullptr);
    flat->width = width;
    flat->height = height;
    EXPECT_EQ(write_image_png(flat, path.c_str(), msg_, 512), -3);
    CGImageRelease(flat);
  }

  EXPECT_EQ(testing::readFile(path), "earlier");
  EXPECT_EQ(dir_.entries().size(), 1u);
}

// Without Screen Recording the window server would still answer, with the desktop picture
// alone: the capture must not ask it, and must not write that blank image.
TEST_F(Capture, WithoutScreenRecordingNoImageIsAskedForAndNothingIsWritten) {
  auto d = testing::twoDisplays();
  d.screenRecordingGranted = false;
  sim::reset(d);
  const std::string path = dir_.file("keep.png");
  testing::writeFile(path, "earlier");
  const int codes[] = {capture_display_png(0, path.c_str(), msg_, 512),
                       capture_rect_png(10, 10, 20, 20, path.c_str(), msg_, 512),
                       capture_window_png(4242, path.c_str(), msg_, 512)};
  for (int code : codes) {
    EXPECT_EQ(code, -3);
  }
  EXPECT_TRUE(sim::captures().empty());
  EXPECT_TRUE(sim::prompts().empty());  // the check never prompts
  EXPECT_EQ(testing::readFile(path), "earlier");
  EXPECT_EQ(dir_.entries().size(), 1u);
}

TEST_F(Capture, TheSymbolIsLookedUpOnEveryCapture) {
  sim::removeSymbol("CGWindowListCreateImage");
  EXPECT_EQ(capture_display_png(0, dir_.file("a.png").c_str(), msg_, 512), -6);
  sim::clearFaults();
  EXPECT_EQ(capture_display_png(0, dir_.file("a.png").c_str(), msg_, 512), 0);
}

TEST_F(Capture, OnlyTheFirstSixteenDisplaysCanBeCaptured) {
  sim::Desktop d = sim::defaultDesktop();
  d.displays.clear();
  for (uint32_t i = 0; i < 18; ++i) {
    d.displays.push_back(sim::Display{i + 1, sim::Rect{i * 10.0, 0, 10, 10}, 10, 10, i + 1});
  }
  sim::reset(d);
  EXPECT_EQ(capture_display_png(15, dir_.file("15.png").c_str(), msg_, 512), 0);
  EXPECT_EQ(capture_display_png(16, dir_.file("16.png").c_str(), msg_, 512), -2);
  EXPECT_STREQ(msg_, "display index 16 out of range (have 16)");
}

}  // namespace
}  // namespace vorlane::native
