// Which path each input operation takes (device report or posted system event), and
// what the posted events carry: keycodes, flags, Unicode text, locations, scroll amounts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "native/hid_devices.h"
#include "native/macsim/sim_control.h"
#include "native/native.h"

namespace vorlane::native {
namespace {

// Not a real event type: an expected event of type 0 skips the type and flags checks but still
// compares keycode and text, since a modifier pressed without devices may arrive as a
// flags-changed event rather than a key down.
constexpr uint32_t kAnyKeyType = 0;  // a modifier key may become a flags-changed event
// These are the Core Graphics values for key down, key up and scroll wheel; the mouse cases below
// pass Core Graphics mouse types straight through (1 left down, 2 left up, 3 right down, 4 right
// up, 5 moved, 25 and 26 other button).
constexpr uint32_t kKeyDown = 10;
constexpr uint32_t kKeyUp = 11;
constexpr uint32_t kScrollWheel = 22;
// Core Graphics shift mask; without devices the char-key cases expect it for any non-zero shift
// argument, 1 or 7 alike.
constexpr uint64_t kShiftFlag = 0x20000;

// What one operation is expected to do: the reports sent and the events posted.
struct Expected {
  // Counted by length in reportCounts: a report of kHidKbdReportLen bytes counts as keyboard, any
  // other length as mouse.
  size_t keyboardReports = 0;
  size_t mouseReports = 0;
  std::vector<sim::PostedEvent> events;  // compared on the fields the case sets
};

// An empty text means the posted event must carry no Unicode string, because text is compared on
// every key event.
sim::PostedEvent key(uint32_t type, uint16_t keycode, uint64_t flags = 0,
                     std::u16string text = {}) {
  sim::PostedEvent e;
  e.type = type;
  e.keycode = keycode;
  e.flags = flags;
  e.text = std::move(text);
  return e;
}

// Besides the type, only location and button are compared for mouse events.
sim::PostedEvent mouseAt(uint32_t type, double x, double y, uint32_t button) {
  sim::PostedEvent e;
  e.type = type;
  e.location = {x, y};
  e.button = button;
  return e;
}

// Arguments come dy first, as post_scroll_event takes them; the expected event has two wheels in
// units 0, the Core Graphics pixel unit, so 500 and -700 arrive whole instead of being cut to a
// byte as on the device path.
sim::PostedEvent wheel(int32_t dy, int32_t dx) {
  sim::PostedEvent e;
  e.type = kScrollWheel;
  e.scrollUnits = 0;
  e.wheelCount = 2;
  e.wheel[0] = dy;
  e.wheel[1] = dx;
  return e;
}

// devices tells fresh whether to start the virtual keyboard and mouse before run; run may make
// several calls, all checked against one Expected.
struct PathCase {
  std::string name;
  bool devices;
  std::function<void()> run;
  Expected want;
};

// With devices, a keycode that has a HID usage becomes one keyboard report and nothing is posted,
// while caps lock (57), forward delete (117) and keypad 82 have none and are posted. A shifted
// character on the device path gives one report and its shift is ignored; an unmapped character
// (65) is posted with flags 0. Unicode characters are posted with and without devices.
const std::vector<PathCase> kPathCases = {
    {"key without devices", false, [] { post_key_event(0, 1); }, {0, 0, {key(kKeyDown, 0)}}},
    {"key up without devices", false, [] { post_key_event(49, 0); }, {0, 0, {key(kKeyUp, 49)}}},
    {"modifier without devices is posted",
     false,
     [] { post_key_event(55, 1); },
     {0, 0, {key(kAnyKeyType, 55)}}},
    {"mapped key with devices", true, [] { post_key_event(0, 1); }, {1, 0, {}}},
    {"modifier with devices", true, [] { post_key_event(56, 1); }, {1, 0, {}}},
    {"caps lock with devices is posted",
     true,
     [] { post_key_event(57, 1); },
     {0, 0, {key(kKeyDown, 57)}}},
    {"forward delete with devices is posted",
     true,
     [] { post_key_event(117, 1); },
     {0, 0, {key(kKeyDown, 117)}}},
    {"keypad key with devices is posted",
     true,
     [] { post_key_event(82, 0); },
     {0, 0, {key(kKeyUp, 82)}}},
    {"shifted character without devices",
     false,
     [] { post_char_key_event(0, 1, 1); },
     {0, 0, {key(kKeyDown, 0, kShiftFlag)}}},
    {"shifted character up without devices",
     false,
     [] { post_char_key_event(24, 0, 7); },
     {0, 0, {key(kKeyUp, 24, kShiftFlag)}}},
    {"plain character without devices",
     false,
     [] { post_char_key_event(0, 1, 0); },
     {0, 0, {key(kKeyDown, 0, 0)}}},
    {"shifted character with devices ignores shift",
     true,
     [] { post_char_key_event(0, 1, 1); },
     {1, 0, {}}},
    {"unmapped character with devices is posted without flags",
     true,
     [] { post_char_key_event(65, 1, 1); },
     {0, 0, {key(kKeyDown, 65, 0)}}},
    {"unicode without devices",
     false,
     [] { post_unicode_char(0x00E9, 1); },
     {0, 0, {key(kKeyDown, 0, 0, u"\u00e9")}}},
    {"unicode with devices is still posted",
     true,
     [] {
       // Press and release each post an event with keycode 0 carrying the same one-character text.
       post_unicode_char(0x4E2D, 1);
       post_unicode_char(0x4E2D, 0);
     },
     {0, 0, {key(kKeyDown, 0, 0, u"\u4e2d"), key(kKeyUp, 0, 0, u"\u4e2d")}}},
    {"mouse without devices",
     false,
     [] {
       // Without devices the button argument and location go into each event unchanged, even for a
       // move (5) given button 0 and an other-button press (25) given button 2.
       post_mouse_event(3, 1, 10, 20);
       post_mouse_event(5, 0, 30, 40);
       post_mouse_event(4, 1, 30, 40);
       post_mouse_event(25, 2, 1, 2);
     },
     {0,
      0,
      {mouseAt(3, 10, 20, 1), mouseAt(5, 30, 40, 0), mouseAt(4, 30, 40, 1), mouseAt(25, 1, 2, 2)}}},
    {"mouse with devices",
     true,
     [] {
       // A left press and release give two mouse reports and no posted event.
       post_mouse_event(1, 0, 10, 20);
       post_mouse_event(2, 0, 10, 20);
     },
     {0, 2, {}}},
    {"scroll without devices is unlimited pixels",
     false,
     [] { post_scroll_event(500, -700); },
     {0, 0, {wheel(500, -700)}}},
    {"scroll with devices", true, [] { post_scroll_event(500, -700); }, {0, 1, {}}},
    {"any non-zero truth value presses",
     false,
     [] {
       // Any non-zero value counts as a press, not only 1: 2, 0x80 and 255 all produce key downs.
       post_key_event(0, 2);
       post_char_key_event(1, 0x80, 0);
       post_unicode_char(0x41, 255);
     },
     {0, 0, {key(kKeyDown, 0), key(kKeyDown, 1), key(kKeyDown, 0, 0, u"A")}}},
};

class EventPaths : public ::testing::Test {
 protected:
  void SetUp() override { fresh(false); }
  // Faults set with failCall would otherwise stay in force for the next test, and the process-wide
  // input state is reset so nothing from this test reaches the next.
  void TearDown() override {
    resetInputStateForTesting();
    sim::clearFaults();
  }
  // Input state is reset before the simulation, then the devices are optionally started; an ASSERT
  // inside this helper only returns from it, so a failed start is recorded while the calling case
  // carries on.
  static void fresh(bool devices) {
    resetInputStateForTesting();
    sim::reset();
    if (devices) {
      ASSERT_EQ(vorl_hid_start(), 1);
    }
  }
  // Splits every report received so far by length; each must also have been accepted by the
  // simulated HID stack.
  static std::pair<size_t, size_t> reportCounts() {
    size_t keyboard = 0, mouse = 0;
    for (const sim::HidReport& r : sim::hidReports()) {
      EXPECT_TRUE(r.accepted);
      (r.bytes.size() == kHidKbdReportLen ? keyboard : mouse) += 1;
    }
    return {keyboard, mouse};
  }
};

TEST_F(EventPaths, EachOperationTakesItsPath) {
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh simulation, so the reports and events counted belong to this
    // case alone.
    fresh(c.devices);
    c.run();
    const auto [keyboard, mouse] = reportCounts();
    EXPECT_EQ(keyboard, c.want.keyboardReports);
    EXPECT_EQ(mouse, c.want.mouseReports);
    const auto events = sim::events();
    ASSERT_EQ(events.size(), c.want.events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      const sim::PostedEvent& got = events[i];
      const sim::PostedEvent& want = c.want.events[i];
      if (want.type != kAnyKeyType) {
        EXPECT_EQ(got.type, want.type) << i;
      }
      // Every posted event, whatever its kind, must be posted at the HID event tap (0) and carry
      // an event source.
      EXPECT_EQ(got.tap, 0u) << i;
      EXPECT_TRUE(got.hasSource) << i;
      if (want.type == kKeyDown || want.type == kKeyUp || want.type == kAnyKeyType) {
        EXPECT_EQ(got.keycode, want.keycode) << i;
        if (want.type != kAnyKeyType) {
          EXPECT_EQ(got.flags, want.flags) << i;
        }
        EXPECT_EQ(got.text, want.text) << i;
      } else if (want.type == kScrollWheel) {
        EXPECT_EQ(got.scrollUnits, want.scrollUnits);
        EXPECT_EQ(got.wheelCount, want.wheelCount);
        EXPECT_EQ(got.wheel[0], want.wheel[0]);
        EXPECT_EQ(got.wheel[1], want.wheel[1]);
      } else {
        EXPECT_EQ(got.location.x, want.location.x) << i;
        EXPECT_EQ(got.location.y, want.location.y) << i;
        EXPECT_EQ(got.button, want.button) << i;
      }
    }
  }
}

// A move while a button is held stays a plain move on the posted path.
TEST_F(EventPaths, PostedMoveWithButtonHeldStaysAMove) {
  // A left press at (5, 5) then a type 5 move: the second event keeps type 5 rather than becoming
  // a drag, and the simulated cursor follows it to (50, 60).
  post_mouse_event(1, 0, 5, 5);
  post_mouse_event(5, 0, 50, 60);
  const auto events = sim::events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, 5u);
  EXPECT_EQ(sim::cursor().x, 50);
  EXPECT_EQ(sim::cursor().y, 60);
}

// Five different operations each create and release their event; the one object left over is the
// shared source, which stays alive for later posts.
TEST_F(EventPaths, OneSharedSourceForEveryPostedEvent) {
  const size_t before = sim::liveObjects();
  post_key_event(0, 1);
  post_char_key_event(0, 0, 1);
  post_unicode_char(0x41, 1);
  post_mouse_event(5, 0, 1, 1);
  post_scroll_event(1, 0);
  EXPECT_EQ(sim::events().size(), 5u);
  EXPECT_EQ(sim::liveObjects(), before + 1);  // the source; every event was released
}

TEST_F(EventPaths, FailedSourceIsRetriedByTheNextEvent) {
  const size_t before = sim::liveObjects();
  // The injected fault makes the first source creation fail: that key down is still posted,
  // without a source, and the key up creates the source, so exactly one object remains.
  sim::failCall("CGEventSourceCreate", 0, 1);
  post_key_event(0, 1);
  post_key_event(0, 0);
  const auto events = sim::events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].hasSource);
  EXPECT_TRUE(events[1].hasSource);
  EXPECT_EQ(sim::liveObjects(), before + 1);
}

TEST_F(EventPaths, EventThatCannotBeMadeIsSkipped) {
  const size_t before = sim::liveObjects();
  // The fault fails the first two keyboard event creations, so the plain key and the Unicode
  // character are dropped unposted and only the shifted character arrives; the failed attempts
  // leave nothing behind.
  sim::failCall("CGEventCreateKeyboardEvent", 0, 2);
  post_key_event(0, 1);
  post_unicode_char(0x41, 1);
  post_char_key_event(0, 1, 1);
  const auto events = sim::events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].flags, kShiftFlag);
  EXPECT_EQ(sim::liveObjects(), before + 1);
}

// The path is chosen per call: a key pressed before the devices start is released on
// the device path, which has nothing to release and still reports.
TEST_F(EventPaths, PathFollowsTheDevicesPerCall) {
  // Posted as an event while no devices exist; the release after the start goes to the keyboard
  // device, which reports all eight bytes zero since nothing is held there.
  post_key_event(0, 1);
  ASSERT_EQ(vorl_hid_start(), 1);
  post_key_event(0, 0);
  EXPECT_EQ(sim::events().size(), 1u);
  const auto reports = sim::hidReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].bytes, (std::vector<uint8_t>(8, 0)));
}

// When the system cannot tell where the pointer is, a scroll on the device path uses the
// virtual mouse's last position, and is dropped when there is none yet.
TEST_F(EventPaths, DeviceScrollWithoutPointerLocation) {
  fresh(true);
  sim::failCall("CGEventCreate");
  // With the pointer location unavailable and the virtual mouse never moved, this scroll is
  // dropped: no report, no event. The move to (1280, 800), the middle of the default 2560 by 1600
  // display, then gives the next scroll a position: 16383, or 0x3FFF, sent low byte first on each
  // axis, with -5 as 0xFB in the wheel byte.
  post_scroll_event(5, 0);
  EXPECT_TRUE(sim::hidReports().empty());
  post_mouse_event(5, 0, 1280, 800);
  post_scroll_event(-5, 0);
  const auto reports = sim::hidReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].bytes, (std::vector<uint8_t>{0, 0xFF, 0x3F, 0xFF, 0x3F, 0xFB}));
  EXPECT_TRUE(sim::events().empty());
}

}  // namespace
}  // namespace vorlane::native
