// The simulated frameworks themselves, where the bridge tests do not reach: object
// lifetime rules, strings, symbol lookup, the desktop file, the log file and the
// platform paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "native/macsim/state.h"
#include "native/native.h"
#include "native/platform.h"
#include "native/platform_paths.h"
#include "native/screen_capture.h"
#include "native/test_support.h"

namespace vorlane::native {
namespace {

TEST(MacsimDeathTest, ReleasingNothingOrTwiceAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(CFRelease(nullptr), "CFRelease: NULL object");
  EXPECT_DEATH(
      {
        CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "x", kCFStringEncodingUTF8);
        CFRelease(s);
        CFRelease(s);
      },
      "CFRelease: object is not alive");
}

// A keyboard-sized HID user device made directly, not through the bridge.
IOHIDUserDeviceRef makeDevice() {
  const uint8_t descriptor[] = {0x75, 0x08, 0x95, 0x08, 0x81, 0x02};
  CFMutableDictionaryRef props = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, descriptor, sizeof descriptor);
  CFDictionarySetValue(props, CFSTR("ReportDescriptor"), data);
  IOHIDUserDeviceRef device = IOHIDUserDeviceCreateWithProperties(kCFAllocatorDefault, props, 0);
  CFRelease(data);
  CFRelease(props);
  return device;
}

// What IOKit refuses about a device's life cycle stops the process.
TEST(MacsimDeathTest, DeviceLifeCycleFaultsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sim::reset();
  EXPECT_DEATH(IOHIDUserDeviceActivate(makeDevice()),
               "IOHIDUserDeviceActivate: no dispatch queue set");
  EXPECT_DEATH(
      {
        IOHIDUserDeviceRef d = makeDevice();
        IOHIDUserDeviceSetDispatchQueue(d, dispatch_queue_create("q", DISPATCH_QUEUE_SERIAL));
        IOHIDUserDeviceActivate(d);
        CFRelease(d);
      },
      "CFRelease: last release of an activated IOHIDUserDevice that was not cancelled");
  EXPECT_DEATH(IOHIDUserDeviceCancel(makeDevice()), "IOHIDUserDeviceCancel: the device is not");
}

// Apple's header: activating an active device and cancelling a cancelled one have no
// effect; the second cancel runs no handler. Released once its handler ran, a cancelled
// device breaks no rule.
TEST(Macsim, DeviceReportsNeedNoActivationAndRepeatedLifeCycleCallsHaveNoEffect) {
  sim::reset();
  const size_t live = sim::liveObjects();
  IOHIDUserDeviceRef inactive = makeDevice();
  ASSERT_NE(inactive, nullptr);
  const uint8_t report[8] = {0, 0, 4};
  EXPECT_EQ(IOHIDUserDeviceHandleReportWithTimeStamp(inactive, 1, report, 8), kIOReturnSuccess);
  EXPECT_EQ(IOHIDUserDeviceHandleReportWithTimeStamp(inactive, 2, report, 6), kIOReturnBadArgument);
  CFRelease(inactive);

  IOHIDUserDeviceRef active = makeDevice();
  IOHIDUserDeviceSetDispatchQueue(active, dispatch_queue_create("q", DISPATCH_QUEUE_SERIAL));
  int handlerRuns = 0;
  vorl_sim_hid_set_cancel_handler(active, &handlerRuns,
                                  [](void* runs) { ++*static_cast<int*>(runs); });
  IOHIDUserDeviceActivate(active);
  IOHIDUserDeviceActivate(active);
  IOHIDUserDeviceCancel(active);
  IOHIDUserDeviceCancel(active);
  IOHIDUserDeviceActivate(active);
  EXPECT_EQ(handlerRuns, 1);
  CFRelease(active);
  EXPECT_EQ(sim::errors(), std::vector<std::string>{});
  EXPECT_EQ(sim::liveObjects(), live);  // queues are not CF objects
  const auto devices = sim::hidDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_FALSE(devices[0].activated);
  EXPECT_TRUE(devices[1].queueSet && devices[1].activated && devices[1].cancelled);
  EXPECT_TRUE(devices[0].released && devices[1].released);

  auto d = sim::defaultDesktop();
  d.hidEntitlement = false;
  sim::reset(d);
  EXPECT_EQ(makeDevice(), nullptr);
  EXPECT_TRUE(sim::hidDevices().empty());
  sim::reset();
}

// A cancelled device released before its cancel handler ran (here: none was set) breaks the
// header's rule; a Mac goes on, so the simulation records it for the test to see.
TEST(Macsim, ReleaseBeforeTheCancelHandlerRanIsRecorded) {
  sim::reset();
  IOHIDUserDeviceRef device = makeDevice();
  IOHIDUserDeviceSetDispatchQueue(device, dispatch_queue_create("q", DISPATCH_QUEUE_SERIAL));
  IOHIDUserDeviceActivate(device);
  IOHIDUserDeviceCancel(device);
  CFRelease(device);
  EXPECT_EQ(sim::errors(), std::vector<std::string>{
                               "CFRelease: IOHIDUserDevice released after IOHIDUserDeviceCancel "
                               "but before its cancel handler ran"});
  sim::reset();
}

// Without Accessibility the window server drops posted events: nothing moves, and the
// record marks them as not delivered.
TEST(Macsim, PostedEventsWithoutAccessibilityAreDropped) {
  auto d = sim::defaultDesktop();
  d.accessibilityTrusted = false;
  sim::reset(d);
  CGEventRef e =
      CGEventCreateMouseEvent(nullptr, kCGEventMouseMoved, CGPointMake(10, 20), kCGMouseButtonLeft);
  CGEventPost(kCGHIDEventTap, e);
  CFRelease(e);
  EXPECT_EQ(sim::cursor().x, 1280);
  EXPECT_EQ(sim::cursor().y, 800);
  const auto events = sim::events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].delivered);
  sim::reset();
}

TEST(Macsim, ObjectsAreCountedUntilTheirLastRelease) {
  sim::reset();
  const size_t live = sim::liveObjects();
  CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, "k", kCFStringEncodingUTF8);
  int32_t seven = 7;
  CFNumberRef value = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &seven);
  const void* keys[] = {key};
  const void* values[] = {value};
  CFDictionaryRef dict =
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  CFRelease(key);
  CFRelease(value);
  EXPECT_EQ(sim::liveObjects(), live + 3);  // the dictionary holds both
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("k")), value);
  CFRelease(dict);
  EXPECT_EQ(sim::liveObjects(), live);
  CFRelease(CFSTR("constants are never freed"));
  CFRelease(kCFBooleanTrue);
  EXPECT_EQ(sim::liveObjects(), live);
}

TEST(Macsim, StringsRefuseInvalidUtf8AndCountUtf16Units) {
  for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ab\xe2\x82"}) {
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, bad, kCFStringEncodingUTF8), nullptr);
  }
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "a\xc3\xa9\xf0\x9f\x98\x80",
                                            kCFStringEncodingUTF8);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CFStringGetLength(s), 4);  // a, é, and a surrogate pair
  char small[7];
  EXPECT_FALSE(CFStringGetCString(s, small, sizeof small, kCFStringEncodingUTF8));
  char fits[8];
  EXPECT_TRUE(CFStringGetCString(s, fits, sizeof fits, kCFStringEncodingUTF8));
  CFRelease(s);
}

TEST(Macsim, NumbersReportLossyReads) {
  int64_t big = int64_t(1) << 40;
  CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &big);
  int32_t narrow = 0;
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt32Type, &narrow));
  CFRelease(n);
  double huge = 1e300;
  n = CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &huge);
  int64_t saturated = 0;
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt64Type, &saturated));
  EXPECT_EQ(saturated, INT64_MAX);
  CFRelease(n);
}

TEST(Macsim, SymbolLookupAnswersFromTheSimulationAndReportsMisses) {
  sim::reset();
  EXPECT_NE(dlsym(RTLD_DEFAULT, "CGWindowListCreateImage"), nullptr);
  EXPECT_EQ(dlerror(), nullptr);
  sim::removeSymbol("CGWindowListCreateImage");
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "CGWindowListCreateImage"), nullptr);
  const char* why = dlerror();
  ASSERT_NE(why, nullptr);
  EXPECT_STREQ(why, "dlsym(RTLD_DEFAULT, CGWindowListCreateImage): symbol not found");
  EXPECT_EQ(dlerror(), nullptr);  // read once
  sim::reset();
}

TEST(Macsim, HidReportLengthComesFromTheDescriptor) {
  const std::vector<uint8_t> keyboard = {
      0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25,
      0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x06,
      0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
  EXPECT_EQ(sim::inputReportLength(keyboard), 8u);
  const std::vector<uint8_t> withId = {0x85, 0x02, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02};
  EXPECT_EQ(sim::inputReportLength(withId), 4u);
}

TEST(Macsim, PostedMouseEventsMoveTheCursorAndAreRecorded) {
  sim::reset();
  CGEventRef e =
      CGEventCreateMouseEvent(nullptr, kCGEventMouseMoved, CGPointMake(10, 20), kCGMouseButtonLeft);
  CGEventPost(kCGHIDEventTap, e);
  CFRelease(e);
  EXPECT_EQ(sim::cursor().x, 10);
  EXPECT_TRUE(sim::events()[0].delivered);
  e = CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitPixel, 2, -500, 30);
  CGEventPost(kCGHIDEventTap, e);
  CFRelease(e);
  const auto events = sim::events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, uint32_t(kCGEventScrollWheel));
  EXPECT_EQ(events[1].wheel[0], -500);
  EXPECT_EQ(events[1].wheel[1], 30);
  EXPECT_EQ(events[1].location.x, 10);
}

// Inside a session the window server always gives an image: 0 by 0 when nothing meets the
// request, the desktop picture alone at the asked size without Screen Recording.
TEST(Macsim, WindowImagesAreEmptyOrBlankRatherThanNone) {
  sim::Desktop d = sim::defaultDesktop();
  d.windows[1].onScreen = false;  // 4243
  d.screenRecordingGranted = false;
  sim::reset(d);
  auto createImage =
      reinterpret_cast<CGWindowListCreateImageFn>(dlsym(RTLD_DEFAULT, "CGWindowListCreateImage"));
  ASSERT_NE(createImage, nullptr);
  const CGWindowListOption window = kCGWindowListOptionIncludingWindow;
  const CGWindowImageOption alone =
      kCGWindowImageBoundsIgnoreFraming | kCGWindowImageNominalResolution;
  for (CGWindowID id : {99u, 4243u}) {
    CGImageRef image = createImage(CGRectNull, window, id, alone);
    ASSERT_NE(image, nullptr) << id;
    EXPECT_EQ(CGImageGetWidth(image), 0u);
    EXPECT_EQ(CGImageGetHeight(image), 0u);
    CGImageRelease(image);
  }

  testing::TempDir dir;
  const std::pair<CGImageRef, std::pair<uint32_t, uint32_t>> blanks[] = {
      {createImage(CGRectMake(0, 0, 2560, 1600), kCGWindowListOptionOnScreenOnly, 0, 0),
       {2560, 1600}},
      {createImage(CGRectMake(5, 5, 30, 20), kCGWindowListOptionOnScreenOnly, 0, 0), {30, 20}},
      {createImage(CGRectNull, window, 4242, alone), {1200, 800}},
  };
  for (const auto& [image, size] : blanks) {
    ASSERT_NE(image, nullptr);
    char msg[512] = {};
    const std::string path = dir.file("blank.png");
    ASSERT_EQ(write_image_png(image, path.c_str(), msg, 512), 0) << msg;
    CGImageRelease(image);
    auto png = testing::readPng(path);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(std::pair(png->width, png->height), size);
    for (uint32_t y = 0; y < png->height; y += 9) {
      for (uint32_t x = 0; x < png->width; x += 7) {
        ASSERT_EQ(png->pixel(x, y), sim::kDesktopPicturePixel) << x << "," << y;
      }
    }
  }
  sim::reset();
}

// A long-running process must not grow with what it posts: the records are kept only on
// request, and the log file gets its lines either way.
TEST(Macsim, RecordsAreKeptOnlyWhileAsked) {
  testing::TempDir dir;
  sim::reset();
  sim::openLog(dir.file("sim.log"));
  sim::keepHistory(false);
  CGEventRef e = CGEventCreateKeyboardEvent(nullptr, 0, true);
  CGEventPost(kCGHIDEventTap, e);
  char msg[512] = {};
  EXPECT_EQ(capture_rect_png(0, 0, 4, 4, dir.file("a.png").c_str(), msg, 512), 0);
  EXPECT_TRUE(sim::events().empty());
  EXPECT_TRUE(sim::captures().empty());
  sim::keepHistory(true);
  CGEventPost(kCGHIDEventTap, e);
  CFRelease(e);
  sim::openLog("");
  EXPECT_EQ(sim::events().size(), 1u);
  const std::string log = testing::readFile(dir.file("sim.log"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);  // event, capture, png, event
  sim::reset();
}

TEST(MacsimDesktopFile, ReadsEveryFieldAndKeepsDefaultsForMissingOnes) {
  const char* text = R"({
    "displays": [{"id": 3, "x": 0, "y": 0, "width": 1440, "height": 900, "scale": 2},
                 {"x": -800, "y": 0, "width": 800, "height": 600, "seed": 9}],
    "windows": [{"number": 10, "owner_pid": 55, "owner_name": "Mail", "name": "Inbox",
                 "bounds": {"x": 1, "y": 2, "width": 3, "height": 4}, "layer": 0,
                 "on_screen": true},
                {"name": null, "layer": -1}],
    "cursor": {"x": 5, "y": 6},
    "accessibility": false, "accessibility_prompt_grants": true,
    "screen_recording": false, "screen_recording_prompt_grants": true,
    "focused_value_is_element": false, "hid_entitlement": false
  })";
  sim::Desktop d;
  const Status read = sim::parseDesktop(text, d);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(d.displays.size(), 2u);
  EXPECT_EQ(d.displays[0].id, 3u);
  EXPECT_EQ(d.displays[0].pixelWidth, 2880u);
  EXPECT_EQ(d.displays[0].seed, 3u);
  EXPECT_EQ(d.displays[1].id, 2u);
  EXPECT_EQ(d.displays[1].bounds.x, -800);
  EXPECT_EQ(d.displays[1].seed, 9u);
  ASSERT_EQ(d.windows.size(), 2u);
  EXPECT_EQ(d.windows[0].ownerName, "Mail");
  EXPECT_EQ(d.windows[0].bounds->height, 4);
  EXPECT_FALSE(d.windows[1].name.has_value());
  EXPECT_FALSE(d.windows[1].number.has_value());
  EXPECT_EQ(d.windows[1].layer, -1);
  EXPECT_EQ(d.cursor.y, 6);
  EXPECT_FALSE(d.accessibilityTrusted);
  EXPECT_TRUE(d.accessibilityPromptGrants);
  EXPECT_FALSE(d.screenRecordingGranted);
  EXPECT_TRUE(d.screenRecordingPromptGrants);
  EXPECT_FALSE(d.focusedValueIsElement);
  EXPECT_FALSE(d.hidEntitlement);
  EXPECT_EQ(d.focusedPid, 55);  // the front window's owner when not given

  sim::Desktop empty;
  ASSERT_TRUE(sim::parseDesktop("{}", empty).has_value());
  EXPECT_EQ(empty.displays.size(), 1u);
  EXPECT_EQ(empty.windows.size(), 2u);
  EXPECT_EQ(empty.focusedPid, 501);
  EXPECT_TRUE(empty.hidEntitlement);
  sim::Desktop none;
  ASSERT_TRUE(sim::parseDesktop(R"({"focused_pid": null})", none).has_value());
  EXPECT_FALSE(none.focusedPid.has_value());
}

TEST(MacsimDesktopFile, RefusesWhatItCannotUse) {
  for (const char* bad :
       {"[", "[]", R"({"displays": {}})", R"({"displays": [{"x": 0}]})",
        R"({"displays": [{"x":0,"y":0,"width":0,"height":5}]})",
        R"({"windows": [{"number": "7"}]})", R"({"accessibility": 1})", R"({"focused_pid": 1.5})",
        R"({"cursor": {"x": 1}})", R"({"hid_entitlement": "no"})"}) {
    sim::Desktop d;
    EXPECT_FALSE(sim::parseDesktop(bad, d).has_value()) << bad;
  }
}

// Global coordinates start at the main display's corner; a desktop that says otherwise
// describes no Mac and is refused with a message that says why.
TEST(MacsimDesktopFile, MainDisplayMustLieAtTheOrigin) {
  for (const char* bad : {R"({"displays": [{"x": 10, "y": 0, "width": 800, "height": 600}]})",
                          R"({"displays": [{"x": 0, "y": -600, "width": 800, "height": 600},
                                           {"x": 0, "y": 0, "width": 800, "height": 600}]})"}) {
    sim::Desktop d;
    const Status read = sim::parseDesktop(bad, d);
    ASSERT_FALSE(read.has_value()) << bad;
    EXPECT_EQ(read.error().message,
              "displays[0]: the main display must lie at x 0, y 0 (the origin of the global "
              "display space); place the other displays around it");
  }
  sim::Desktop d;
  EXPECT_TRUE(sim::parseDesktop(R"({"displays": [{"x": 0, "y": 0, "width": 8, "height": 6},
                                                 {"x": -8, "y": -6, "width": 8, "height": 6}]})",
                                d)
                  .has_value());
}

TEST(MacsimLog, EveryRecordedActionIsOneJsonLine) {
  testing::TempDir dir;
  const std::string log = dir.file("sim.log");
  sim::reset();
  sim::openLog(log);
  auto d = sim::defaultDesktop();
  d.accessibilityTrusted = false;
  sim::setDesktop(d);
  char msg[512] = {};
  ASSERT_EQ(capture_display_png(0, dir.file("a.png").c_str(), msg, 512), 0);
  EXPECT_EQ(ax_trusted_with_prompt(), 0);
  CGEventRef e = CGEventCreateKeyboardEvent(nullptr, 0, true);
  const UniChar text[] = {0xE9};
  CGEventKeyboardSetUnicodeString(e, 1, text);
  CGEventSetFlags(e, kCGEventFlagMaskShift);
  CGEventPost(kCGHIDEventTap, e);
  CFRelease(e);
  sim::openLog("");
  sim::reset();

  std::vector<nlohmann::json> lines;
  std::istringstream in(testing::readFile(log));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["kind"], "capture");
  EXPECT_EQ(lines[0]["width"], 2560);
  EXPECT_EQ(lines[1]["kind"], "png");
  EXPECT_EQ(lines[1]["path"], dir.file("a.png"));
  EXPECT_EQ(lines[2]["kind"], "prompt");
  EXPECT_EQ(lines[2]["permission"], "accessibility");
  EXPECT_EQ(lines[3]["kind"], "event");
  EXPECT_EQ(lines[3]["type"], 10);
  EXPECT_EQ(lines[3]["keycode"], 0);
  EXPECT_EQ(lines[3]["flags"], 0x20000);
  EXPECT_EQ(lines[3]["text"], "\xc3\xa9");
  EXPECT_EQ(lines[3]["delivered"], false);  // Accessibility is not granted
}

TEST(PlatformPath, JoinsTheSimulatedRootOrPointsNowhere) {
  const char* saved = std::getenv("VORLANE_SIM_ROOT");
  const std::string restore = saved != nullptr ? saved : "";
  ::setenv("VORLANE_SIM_ROOT", "/tmp/simroot/", 1);
  EXPECT_EQ(sim::platformPath("/usr/bin/open"), "/tmp/simroot/usr/bin/open");
  EXPECT_EQ(sim::platformPath("/Volumes"), "/tmp/simroot/Volumes");
  ::unsetenv("VORLANE_SIM_ROOT");
  const std::string nowhere = sim::platformPath("/usr/sbin/diskutil");
  EXPECT_EQ(nowhere, std::string(sim::kMissingSimRoot) + "/usr/sbin/diskutil");
  EXPECT_FALSE(testing::exists(nowhere));
  if (saved != nullptr) {
    ::setenv("VORLANE_SIM_ROOT", restore.c_str(), 1);
  }
}

}  // namespace
}  // namespace vorlane::native
