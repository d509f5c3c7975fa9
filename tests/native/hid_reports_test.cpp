// Report bytes of the virtual keyboard and mouse for scripted key and mouse sequences,
// as the simulated HID stack received them (it checks each against its descriptor).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "native/hid_devices.h"
#include "native/macsim/sim_control.h"
#include "native/native.h"

namespace vorlane::native {
namespace {

using Bytes = std::vector<uint8_t>;

// A single display at the origin whose pixel size equals its size in points; the default cursor
// (100, 50) is where device scrolls are reported when no move came first.
sim::Desktop desktopOfSize(uint32_t width, uint32_t height, sim::Point cursor = {100, 50}) {
  sim::Desktop d = sim::defaultDesktop();
  d.displays.resize(1);
  d.displays[0].bounds = {0, 0, static_cast<double>(width), static_cast<double>(height)};
  d.displays[0].pixelWidth = width;
  d.displays[0].pixelHeight = height;
  d.cursor = cursor;
  return d;
}

class HidReports : public ::testing::Test {
 protected:
  // Every test starts on a 1440 by 900 main display with both devices running; start may be called
  // again to switch desktops.
  void SetUp() override { start(desktopOfSize(1440, 900)); }
  void TearDown() override { resetInputStateForTesting(); }

  // A fresh process state on the given desktop, with both devices started.
  void start(const sim::Desktop& desktop) {
    // Input state is reset together with the simulation so that no earlier script's held keys or
    // buttons can show in the next reports.
    resetInputStateForTesting();
    sim::reset(desktop);
    ASSERT_EQ(vorl_hid_start(), 1);
    for (const sim::HidDevice& d : sim::hidDevices()) {
      // Released devices are skipped, so only the live keyboard and mouse serials are kept, told
      // apart by product id.
      if (d.released) continue;
      (d.productId == kHidKeyboardProductId ? keyboard_ : mouse_) = d.serial;
    }
  }

  // The reports one device received, in order; each must have passed the length check.
  std::vector<Bytes> reportsOf(int serial) const {
    // Keeps the order in which the stack received the reports, filtered by device serial.
    std::vector<Bytes> out;
    for (const sim::HidReport& r : sim::hidReports()) {
      if (r.deviceSerial != serial) continue;
      EXPECT_TRUE(r.accepted) << "report length " << r.bytes.size();
      out.push_back(r.bytes);
    }
    return out;
  }

  // Serials of the live devices, set by start.
  int keyboard_ = 0;
  int mouse_ = 0;
};

struct Key {
  uint16_t keycode;
  bool down;
};

struct KeyScript {
  std::string name;
  std::vector<Key> keys;
  std::vector<Bytes> reports;  // one per key event that reached the keyboard
  size_t posted = 0;           // key events that went to the event system instead
};

// Keycodes of "a" to "g" and their usages 0x04 to 0x0A.
constexpr uint16_t A = 0, B = 11, C = 8, D = 2, E = 14, F = 3, G = 5;

// Keyboard report: byte 0 holds modifier bits, byte 1 stays 0, bytes 2 to 7 are six key slots.
// Command (55) is 0x08 and shift (56) 0x02, so both give 0x0A; control 59, option 58, right
// control 62, right shift 60 and right option 61 add 0x01, 0x04, 0x10, 0x20 and 0x40, reaching
// 0x75, and releasing 59 leaves 0x74. A press into six full slots still sends an unchanged report;
// a release empties its slot in place, and the next press takes the lowest empty slot.
const std::vector<KeyScript> kKeyScripts = {
    {"command shift a",
     {{55, true}, {56, true}, {A, true}, {A, false}, {56, false}, {55, false}},
     {{0x08, 0, 0, 0, 0, 0, 0, 0},
      {0x0A, 0, 0, 0, 0, 0, 0, 0},
      {0x0A, 0, 0x04, 0, 0, 0, 0, 0},
      {0x0A, 0, 0, 0, 0, 0, 0, 0},
      {0x08, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0}}},
    {"left and right modifiers",
     {{59, true}, {58, true}, {62, true}, {60, true}, {61, true}, {59, false}},
     {{0x01, 0, 0, 0, 0, 0, 0, 0},
      {0x05, 0, 0, 0, 0, 0, 0, 0},
      {0x15, 0, 0, 0, 0, 0, 0, 0},
      {0x35, 0, 0, 0, 0, 0, 0, 0},
      {0x75, 0, 0, 0, 0, 0, 0, 0},
      {0x74, 0, 0, 0, 0, 0, 0, 0}}},
    {"modifier leaves the slots alone",
     {{A, true}, {55, true}},
     {{0, 0, 0x04, 0, 0, 0, 0, 0}, {0x08, 0, 0x04, 0, 0, 0, 0, 0}}},
    {"seventh key is dropped, the hole is refilled",
     {{A, true},
      {B, true},
      {C, true},
      {D, true},
      {E, true},
      {F, true},
      {G, true},
      {C, false},
      {G, true}},
     {{0, 0, 0x04, 0, 0, 0, 0, 0},
      {0, 0, 0x04, 0x05, 0, 0, 0, 0},
      {0, 0, 0x04, 0x05, 0x06, 0, 0, 0},
      {0, 0, 0x04, 0x05, 0x06, 0x07, 0, 0},
      {0, 0, 0x04, 0x05, 0x06, 0x07, 0x08, 0},
      {0, 0, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09},
      {0, 0, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09},
      {0, 0, 0x04, 0x05, 0, 0x07, 0x08, 0x09},
      {0, 0, 0x04, 0x05, 0x0A, 0x07, 0x08, 0x09}}},
    {"releases leave gaps that later keys fill from slot 0",
     {{A, true}, {B, true}, {C, true}, {A, false}, {B, false}, {D, true}},
     {{0, 0, 0x04, 0, 0, 0, 0, 0},
      {0, 0, 0x04, 0x05, 0, 0, 0, 0},
      {0, 0, 0x04, 0x05, 0x06, 0, 0, 0},
      {0, 0, 0, 0x05, 0x06, 0, 0, 0},
      {0, 0, 0, 0, 0x06, 0, 0, 0},
      {0, 0, 0x07, 0, 0x06, 0, 0, 0}}},
    {"a repeated press holds one slot, one release clears it",
     {{A, true}, {A, true}, {A, false}, {A, false}},
     {{0, 0, 0x04, 0, 0, 0, 0, 0},
      {0, 0, 0x04, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0}}},
    {"keys without a usage are posted, not reported",
     {{57, true}, {117, true}, {54, true}, {63, true}, {127, true}, {57, false}},
     {},
     6},
    {"function, arrow and navigation keys",
     {{122, true}, {111, true}, {126, true}, {114, true}, {116, true}, {53, true}},
     {{0, 0, 0x3A, 0, 0, 0, 0, 0},
      {0, 0, 0x3A, 0x45, 0, 0, 0, 0},
      {0, 0, 0x3A, 0x45, 0x52, 0, 0, 0},
      {0, 0, 0x3A, 0x45, 0x52, 0x49, 0, 0},
      {0, 0, 0x3A, 0x45, 0x52, 0x49, 0x4B, 0},
      {0, 0, 0x3A, 0x45, 0x52, 0x49, 0x4B, 0x29}}},
};

// Each script restarts the devices, so slots and modifiers start empty; a key script must never
// reach the mouse.
TEST_F(HidReports, KeyboardScripts) {
  for (const KeyScript& script : kKeyScripts) {
    SCOPED_TRACE(script.name);
    start(desktopOfSize(1440, 900));
    for (const Key& k : script.keys) post_key_event(k.keycode, k.down ? 1 : 0);
    EXPECT_EQ(reportsOf(keyboard_), script.reports);
    EXPECT_EQ(sim::events().size(), script.posted);
    EXPECT_TRUE(reportsOf(mouse_).empty());
  }
}

// For a scroll, type holds dy and x holds dx, which MouseScripts casts back before calling
// post_scroll_event.
struct MouseStep {
  enum Kind { kMouse, kScroll } kind;
  uint32_t type = 0;  // mouse event type, or scroll dy
  double x = 0;
  double y = 0;
};

MouseStep mouse(uint32_t type, double x, double y) { return {MouseStep::kMouse, type, x, y}; }
MouseStep scroll(int32_t dy, int32_t dx) {
  return {MouseStep::kScroll, static_cast<uint32_t>(dy), static_cast<double>(dx), 0};
}

struct MouseScript {
  std::string name;
  std::vector<MouseStep> steps;
  std::vector<Bytes> reports;
};

// Mouse report: byte 0 holds buttons (left 0x01, right 0x02, other 0x04), bytes 1-2 and 3-4 the x
// and y axes low byte first, byte 5 the signed wheel. Axes scale position by 32767 over the
// display size: 720 of 1440 gives 16383 (FF 3F), 360 gives 8191 (FF 1F). Moves and scrolls carry
// the held buttons, so a move with left held reports 0x01; the wheel is clamped to -127..127, so
// 500 gives 0x7F and -500 0x81, and dx never appears.
const std::vector<MouseScript> kMouseScripts = {
    {"moves scale to the main display",
     {mouse(5, 720, 450), mouse(5, 0, 0), mouse(5, 1440, 900), mouse(5, 360, 225)},
     {{0, 0xFF, 0x3F, 0xFF, 0x3F, 0},
      {0, 0, 0, 0, 0, 0},
      {0, 0xFF, 0x7F, 0xFF, 0x7F, 0},
      {0, 0xFF, 0x1F, 0xFF, 0x1F, 0}}},
    {"a move with the left button held is a drag",
     {mouse(1, 0, 0), mouse(5, 1440, 0), mouse(5, 720, 900), mouse(2, 720, 900), mouse(5, 0, 0)},
     {{0x01, 0, 0, 0, 0, 0},
      {0x01, 0xFF, 0x7F, 0, 0, 0},
      {0x01, 0xFF, 0x3F, 0xFF, 0x7F, 0},
      {0, 0xFF, 0x3F, 0xFF, 0x7F, 0},
      {0, 0, 0, 0, 0, 0}}},
    {"three buttons held and released in another order",
     {mouse(1, 0, 0), mouse(3, 0, 0), mouse(25, 0, 0), mouse(4, 0, 0), mouse(2, 0, 0),
      mouse(26, 0, 0)},
     {{0x01, 0, 0, 0, 0, 0},
      {0x03, 0, 0, 0, 0, 0},
      {0x07, 0, 0, 0, 0, 0},
      {0x05, 0, 0, 0, 0, 0},
      {0x04, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0}}},
    {"right button then a move",
     {mouse(3, 0, 0), mouse(5, 0, 0)},
     {{0x02, 0, 0, 0, 0, 0}, {0x02, 0, 0, 0, 0, 0}}},
    {"a release of a button not held and an unknown type change nothing",
     {mouse(4, 0, 0), mouse(6, 0, 0), mouse(1, 0, 0), mouse(27, 0, 0)},
     {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0x01, 0, 0, 0, 0, 0}, {0x01, 0, 0, 0, 0, 0}}},
    // The cursor starts at (100, 50): 100 / 1440 * 32767 = 2275, 50 / 900 * 32767 = 1820.
    {"scrolls are clamped to one signed byte at the cursor, dx dropped",
     {scroll(500, 0), scroll(-500, 0), scroll(3, 40), scroll(-127, 0), scroll(128, 0),
      scroll(0, 9)},
     {{0, 0xE3, 0x08, 0x1C, 0x07, 0x7F},
      {0, 0xE3, 0x08, 0x1C, 0x07, 0x81},
      {0, 0xE3, 0x08, 0x1C, 0x07, 0x03},
      {0, 0xE3, 0x08, 0x1C, 0x07, 0x81},
      {0, 0xE3, 0x08, 0x1C, 0x07, 0x7F},
      {0, 0xE3, 0x08, 0x1C, 0x07, 0x00}}},
    {"a scroll carries the held buttons, the next move wheel 0",
     {mouse(1, 0, 0), scroll(-2, 0), mouse(5, 0, 0)},
     {{0x01, 0, 0, 0, 0, 0}, {0x01, 0, 0, 0, 0, 0xFE}, {0x01, 0, 0, 0, 0, 0}}},
};

// Mouse scripts must neither post events nor touch the keyboard.
TEST_F(HidReports, MouseScripts) {
  for (const MouseScript& script : kMouseScripts) {
    SCOPED_TRACE(script.name);
    start(desktopOfSize(1440, 900));
    for (const MouseStep& s : script.steps) {
      if (s.kind == MouseStep::kMouse) {
        post_mouse_event(s.type, 0, s.x, s.y);
      } else {
        post_scroll_event(static_cast<int32_t>(s.type), static_cast<int32_t>(s.x));
      }
    }
    EXPECT_EQ(reportsOf(mouse_), script.reports);
    EXPECT_TRUE(sim::events().empty());
    EXPECT_TRUE(reportsOf(keyboard_).empty());
  }
}

// hidAxis takes v / extent * 32767 and truncates toward zero, clamping to 0..32767 and mapping NaN
// to 0; an extent of 0 acts as 1, so 0.5 on 0 gives 16383.
TEST(HidAxis, ScalesTruncatesAndClampsWithoutOverflow) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    double extent;
    uint16_t want;
  };
  // Worked truncations: 1439.99 / 1440 * 32767 is about 32766.77 and gives 32766, and 0.01 gives
  // about 0.23 and so 0; 1e300 and infinity clamp to 32767 rather than overflowing the integer
  // type.
  const Case cases[] = {
      {720, 1440, 16383}, {1440, 1440, 32767}, {-5, 1440, 0},        {3000, 1440, 32767},
      {kNaN, 1440, 0},    {kInf, 1440, 32767}, {-kInf, 1440, 0},     {1e300, 1440, 32767},
      {-1e300, 1440, 0},  {-0.0, 1440, 0},     {0.01, 1440, 0},      {1439.99, 1440, 32766},
      {1, 0, 32767},      {0.5, 0, 16383},     {5, 0.25, 32767},     {450, 900, 16383},
      {kNaN, 0, 0},       {1, 1, 32767},       {0.999999, 1, 32766},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hidAxis(c.v, c.extent), c.want) << c.v << " on " << c.extent;
  }
}

TEST_F(HidReports, OutOfRangeAndNaNCoordinatesReachTheEdges) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // NaN and its negation both give 0 on each axis; -1e12 and 1e12 clamp to 0 and 32767, infinity
  // and -5 to 32767 and 0.
  post_mouse_event(5, 0, kNaN, -kNaN);
  post_mouse_event(5, 0, -1e12, 1e12);
  post_mouse_event(5, 0, std::numeric_limits<double>::infinity(), -5);
  EXPECT_EQ(
      reportsOf(mouse_),
      (std::vector<Bytes>{{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0xFF, 0x7F, 0}, {0, 0xFF, 0x7F, 0, 0, 0}}));
}

// The far end of each axis is the display's width, one point past its last one; the pointer
// stops on the last point, as the window server keeps it on the display.
TEST_F(HidReports, DeviceMovesKeepThePointerOnTheMainDisplay) {
  // Out-of-range inputs on each axis: 5000 and 2000 stop at 1439 and 899, while -20 and -3 stop at
  // 0.
  struct Case {
    double x, y;
    sim::Point want;
  };
  for (const Case& c : {Case{1440, 900, {1439, 899}}, Case{5000, -20, {1439, 0}},
                        Case{-3, 2000, {0, 899}}, Case{0, 0, {0, 0}}}) {
    post_mouse_event(5, 0, c.x, c.y);
    double x = -1, y = -1;
    get_cursor_pos(&x, &y);
    EXPECT_EQ(x, c.want.x) << c.x;
    EXPECT_EQ(y, c.want.y) << c.y;
  }
}

TEST_F(HidReports, MainDisplayOfZeroWidthCountsAsOne) {
  // On a 0 by 0 display, x of 1 and y of 7 reach 32767 and y of 0.5 gives 16383, since hidAxis
  // treats the zero extent as 1.
  start(desktopOfSize(0, 0));
  post_mouse_event(5, 0, 1, 0.5);
  post_mouse_event(5, 0, 0, 7);
  EXPECT_EQ(reportsOf(mouse_),
            (std::vector<Bytes>{{0, 0xFF, 0x7F, 0xFF, 0x3F, 0}, {0, 0, 0, 0xFF, 0x7F, 0}}));
}

}  // namespace
}  // namespace vorlane::native

namespace vorlane::native {
namespace {

// Positions are points: on a main display of two pixels per point the report still spans the
// display's points, so the simulated pointer lands where it was sent.
TEST_F(HidReports, ScalesAgainstPointsOnAHighDensityMainDisplay) {
  // The pixel size doubles while the bounds stay 1440 by 900; the centre still reports 16383 on
  // each axis, and the pointer lands back at 16383 / 32767 * 1440, about 719.98, hence the 0.05
  // tolerance.
  sim::Desktop d = desktopOfSize(1440, 900);
  d.displays[0].pixelWidth = 2880;
  d.displays[0].pixelHeight = 1800;
  start(d);
  post_mouse_event(5, 0, 720, 450);
  EXPECT_EQ(reportsOf(mouse_), (std::vector<Bytes>{{0, 0xFF, 0x3F, 0xFF, 0x3F, 0}}));
  double x = 0, y = 0;
  get_cursor_pos(&x, &y);
  EXPECT_NEAR(x, 720, 0.05);
  EXPECT_NEAR(y, 450, 0.05);
}

}  // namespace
}  // namespace vorlane::native
