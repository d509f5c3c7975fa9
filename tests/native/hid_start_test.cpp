// Making and starting the virtual keyboard and mouse: their properties, a second start,
// and starts that fail part-way (no half-made pair, no leak, retried next time).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "native/hid_devices.h"
#include "native/macsim/sim_control.h"
#include "native/native.h"
#include "test_support.h"

namespace vorlane::native {
namespace {

class HidStart : public testing::HidTest {};

TEST_F(HidStart, MakesBothDevicesWithTheirProperties) {
  EXPECT_EQ(vorl_hid_active(), 0);
  ASSERT_EQ(vorl_hid_start(), 1);
  EXPECT_EQ(vorl_hid_active(), 1);

  const auto devices = liveDevices();
  ASSERT_EQ(devices.size(), 2u);
  const sim::HidDevice& kb = devices[0];
  const sim::HidDevice& mouse = devices[1];
  // The simulation derives these from the descriptors: they must match the report layouts.
  EXPECT_EQ(kb.reportLength, kHidKbdReportLen);
  EXPECT_EQ(mouse.reportLength, kHidMouseReportLen);
  EXPECT_EQ(kb.productId, kHidKeyboardProductId);
  EXPECT_EQ(mouse.productId, kHidKeyboardProductId + 1);
  for (const sim::HidDevice& d : devices) {
    EXPECT_TRUE(d.queueSet);
    EXPECT_TRUE(d.activated);
    EXPECT_FALSE(d.cancelled);
    EXPECT_EQ(d.vendorId, 0x1209);
    EXPECT_EQ(d.versionNumber, 1);
    EXPECT_EQ(d.manufacturer, "Vorlane");
    EXPECT_EQ(d.product, "Vorlane HID");
    EXPECT_EQ(d.propertyKeys,
              (std::vector<std::string>{"ReportDescriptor", "VendorID", "ProductID",
                                        "VersionNumber", "Manufacturer", "Product"}));
  }
  // Only the two devices outlive the start: every property value was released.
  EXPECT_EQ(sim::liveObjects(), baseline_ + 2);
}

// The descriptors byte for byte as the devices receive them, written out here rather than
// taken from the code's constants, so that a changed item (a relative axis made absolute,
// a report size) fails.
TEST_F(HidStart, DevicesReceiveTheirReportDescriptors) {
  // clang-format off
  const std::vector<uint8_t> keyboard = {
      0x05, 0x01,  // usage page: generic desktop
      0x09, 0x06,  // usage: keyboard
      0xA1, 0x01,  // collection: application
      0x05, 0x07,  //   usage page: keyboard/keypad
      0x19, 0xE0,  //   usage minimum: left control
      0x29, 0xE7,  //   usage maximum: right GUI
      0x15, 0x00,  //   logical minimum 0
      0x25, 0x01,  //   logical maximum 1
      0x75, 0x01,  //   report size 1
      0x95, 0x08,  //   report count 8
      0x81, 0x02,  //   input: data, variable, absolute (modifier byte)
      0x95, 0x01,  //   report count 1
      0x75, 0x08,  //   report size 8
      0x81, 0x01,  //   input: constant (reserved byte)
      0x95, 0x06,  //   report count 6
      0x75, 0x08,  //   report size 8
      0x15, 0x00,  //   logical minimum 0
      0x25, 0x65,  //   logical maximum 101
      0x05, 0x07,  //   usage page: keyboard/keypad
      0x19, 0x00,  //   usage minimum 0
      0x29, 0x65,  //   usage maximum 101
      0x81, 0x00,  //   input: data, array, absolute (six key slots)
      0xC0,        // end collection
  };
  const std::vector<uint8_t> mouse = {
      0x05, 0x01,        // usage page: generic desktop
      0x09, 0x02,        // usage: mouse
      0xA1, 0x01,        // collection: application
      0x09, 0x01,        //   usage: pointer
      0xA1, 0x00,        //   collection: physical
      0x05, 0x09,        //     usage page: button
      0x19, 0x01,        //     usage minimum 1
      0x29, 0x03,        //     usage maximum 3
      0x15, 0x00,        //     logical minimum 0
      0x25, 0x01,        //     logical maximum 1
      0x95, 0x03,        //     report count 3
      0x75, 0x01,        //     report size 1
      0x81, 0x02,        //     input: data, variable, absolute (three buttons)
      0x95, 0x01,        //     report count 1
      0x75, 0x05,        //     report size 5
      0x81, 0x03,        //     input: constant, variable, absolute (padding)
      0x05, 0x01,        //     usage page: generic desktop
      0x09, 0x30,        //     usage: X
      0x09, 0x31,        //     usage: Y
      0x16, 0x00, 0x00,  //     logical minimum 0
      0x26, 0xFF, 0x7F,  //     logical maximum 32767
      0x75, 0x10,        //     report size 16
      0x95, 0x02,        //     report count 2
      0x81, 0x02,        //     input: data, variable, absolute (X and Y)
      0x09, 0x38,        //     usage: wheel
      0x15, 0x81,        //     logical minimum -127
      0x25, 0x7F,        //     logical maximum 127
      0x75, 0x08,        //     report size 8
      0x95, 0x01,        //     report count 1
      0x81, 0x06,        //     input: data, variable, relative (wheel)
      0xC0,              //   end collection
      0xC0,              // end collection
  };
  // clang-format on
  struct Case {
    const char* name;
    int product;
    const std::vector<uint8_t>& descriptor;
    size_t length;
  };
  ASSERT_EQ(vorl_hid_start(), 1);
  const auto devices = liveDevices();
  ASSERT_EQ(devices.size(), 2u);
  for (const Case& c : {Case{"keyboard", kHidKeyboardProductId, keyboard, 45},
                        Case{"mouse", kHidMouseProductId, mouse, 64}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.descriptor.size(), c.length);
    const auto device = std::ranges::find(devices, int64_t{c.product}, &sim::HidDevice::productId);
    ASSERT_NE(device, devices.end());
    EXPECT_EQ(device->descriptor, c.descriptor);
  }
}

TEST_F(HidStart, SecondStartMakesNothingAndKeepsHeldKeys) {
  ASSERT_EQ(vorl_hid_start(), 1);
  post_key_event(0, 1);  // "a" held
  ASSERT_EQ(vorl_hid_start(), 1);
  EXPECT_EQ(vorl_hid_start(), 1);
  EXPECT_EQ(sim::hidDevices().size(), 2u);
  post_key_event(11, 1);  // "b"
  const auto reports = sim::hidReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().bytes, (std::vector<uint8_t>{0, 0, 0x04, 0x05, 0, 0, 0, 0}));
}

// One of the two devices is refused: the other is released at once, nothing is left
// alive, the state stays without devices and the next start makes both again.
TEST_F(HidStart, HalfMadePairIsReleasedAndRetried) {
  struct Case {
    std::string name;
    int after;  // device creations that succeed before the one that fails
  };
  for (const Case& c : {Case{"keyboard refused", 0}, Case{"mouse refused", 1}}) {
    SCOPED_TRACE(c.name);
    resetInputStateForTesting();
    sim::reset();
    sim::failCall("IOHIDUserDeviceCreateWithProperties", c.after, 1);

    EXPECT_EQ(vorl_hid_start(), 0);
    EXPECT_EQ(vorl_hid_active(), 0);
    EXPECT_TRUE(liveDevices().empty());
    EXPECT_EQ(sim::liveObjects(), baseline_);
    // The device that was made had been activated, so it was cancelled before its release
    // (the simulation stops the process otherwise), and released by its cancel handler,
    // not before the handler ran.
    const auto made = sim::hidDevices();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].activated);
    EXPECT_TRUE(made[0].cancelled);
    EXPECT_TRUE(made[0].cancelHandlerSet);
    EXPECT_TRUE(made[0].cancelHandlerRan);
    EXPECT_TRUE(made[0].released);
    EXPECT_EQ(sim::errors(), std::vector<std::string>{});
    post_key_event(0, 1);  // without devices a key is a posted event
    EXPECT_TRUE(sim::hidReports().empty());
    EXPECT_EQ(sim::events().size(), 1u);

    EXPECT_EQ(vorl_hid_start(), 1);
    EXPECT_EQ(vorl_hid_active(), 1);
    EXPECT_EQ(liveDevices().size(), 2u);
    EXPECT_EQ(sim::liveObjects(), baseline_ + 3);  // the devices and the shared event source
  }
}

// Without the virtual-HID entitlement no device can be made: every start fails, and input
// reaches the system as posted events instead.
TEST_F(HidStart, WithoutTheEntitlementInputIsPosted) {
  sim::Desktop d = sim::defaultDesktop();
  d.hidEntitlement = false;
  sim::reset(d);
  EXPECT_EQ(vorl_hid_start(), 0);
  EXPECT_EQ(vorl_hid_start(), 0);
  EXPECT_EQ(vorl_hid_active(), 0);
  EXPECT_TRUE(sim::hidDevices().empty());

  post_key_event(0, 1);
  post_mouse_event(1, 0, 300, 200);
  post_scroll_event(-500, 0);
  EXPECT_TRUE(sim::hidReports().empty());
  const auto events = sim::events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, 10u);
  EXPECT_EQ(events[1].type, 1u);
  EXPECT_EQ(events[2].wheel[0], -500);
  double x = 0, y = 0;
  get_cursor_pos(&x, &y);
  EXPECT_EQ(x, 300);
  EXPECT_EQ(y, 200);
  EXPECT_EQ(sim::liveObjects(), baseline_ + 1);  // the shared event source
}

// When no dispatch queue can be made a device stays inactive: it still reports, and its
// release does not cancel it (the simulation stops the process on either misstep, as
// handing a device no queue or cancelling one that was never activated is refused).
TEST_F(HidStart, DeviceWithoutAQueueStaysInactiveAndIsReleasedWithoutCancel) {
  const auto props = CFRef<CFMutableDictionaryRef>::adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  const auto descriptor = CFRef<CFDataRef>::adopt(CFDataCreate(
      kCFAllocatorDefault, kHidKbdDesc.data(), static_cast<CFIndex>(kHidKbdDesc.size())));
  CFDictionarySetValue(props.get(), CFSTR(kIOHIDReportDescriptorKey), descriptor.get());
  {
    auto device =
        HidDevice::adopt(IOHIDUserDeviceCreateWithProperties(kCFAllocatorDefault, props.get(), 0));
    ASSERT_TRUE(device);
    device.activate(nullptr);
    EXPECT_FALSE(device.active());
    const auto report = keyboardReport(0, {0x04});
    EXPECT_EQ(IOHIDUserDeviceHandleReportWithTimeStamp(device.get(), 1, report.data(),
                                                       static_cast<CFIndex>(report.size())),
              kIOReturnSuccess);
  }
  const auto made = sim::hidDevices();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_FALSE(made[0].queueSet || made[0].activated || made[0].cancelled);
  EXPECT_TRUE(made[0].released);
}

TEST_F(HidStart, NoDictionaryMeansNoDevice) {
  sim::failAllocationAfter(0, 1);  // the keyboard's property dictionary
  EXPECT_EQ(vorl_hid_start(), 0);
  EXPECT_TRUE(liveDevices().empty());
  EXPECT_EQ(sim::liveObjects(), baseline_);
  EXPECT_EQ(vorl_hid_start(), 1);
}

TEST_F(HidStart, StartKeepsFailingWhileDevicesAreRefused) {
  sim::failCall("IOHIDUserDeviceCreateWithProperties", 0, 4);
  EXPECT_EQ(vorl_hid_start(), 0);
  EXPECT_EQ(vorl_hid_start(), 0);
  EXPECT_EQ(sim::liveObjects(), baseline_);
  EXPECT_EQ(vorl_hid_start(), 1);
  EXPECT_EQ(liveDevices().size(), 2u);
}

// A property value that cannot be made is left out and the device is still requested.
TEST_F(HidStart, MissingPropertyValueLeavesItsKeyOut) {
  // Creations in order: dictionary, descriptor data, vendor number, ...
  sim::failAllocationAfter(2, 1);
  ASSERT_EQ(vorl_hid_start(), 1);
  const auto devices = liveDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_FALSE(devices[0].vendorId.has_value());
  EXPECT_EQ(devices[0].propertyKeys,
            (std::vector<std::string>{"ReportDescriptor", "ProductID", "VersionNumber",
                                      "Manufacturer", "Product"}));
  EXPECT_EQ(devices[0].productId, kHidKeyboardProductId);
  EXPECT_EQ(devices[1].vendorId, 0x1209);
  EXPECT_EQ(sim::liveObjects(), baseline_ + 2);
}

// Every entry of both tables, and nothing else: a keycode outside them has neither a usage
// nor a modifier bit, so it falls back to a posted event.
TEST(HidKeyTables, ModifiersAndUsages) {
  // clang-format off
  const std::map<uint16_t, uint8_t> usages = {
      {0, 0x04},   {1, 0x16},   {2, 0x07},   {3, 0x09},   {4, 0x0B},   {5, 0x0A},   {6, 0x1D},
      {7, 0x1B},   {8, 0x06},   {9, 0x19},   {11, 0x05},  {12, 0x14},  {13, 0x1A},  {14, 0x08},
      {15, 0x15},  {16, 0x1C},  {17, 0x17},  {18, 0x1E},  {19, 0x1F},  {20, 0x20},  {21, 0x21},
      {22, 0x23},  {23, 0x22},  {24, 0x2E},  {25, 0x26},  {26, 0x24},  {27, 0x2D},  {28, 0x25},
      {29, 0x27},  {30, 0x30},  {31, 0x12},  {32, 0x18},  {33, 0x2F},  {34, 0x0C},  {35, 0x13},
      {36, 0x28},  {37, 0x0F},  {38, 0x0D},  {39, 0x34},  {40, 0x0E},  {41, 0x33},  {42, 0x31},
      {43, 0x36},  {44, 0x38},  {45, 0x11},  {46, 0x10},  {47, 0x37},  {48, 0x2B},  {49, 0x2C},
      {50, 0x35},  {51, 0x2A},  {53, 0x29},  {96, 0x3E},  {97, 0x3F},  {98, 0x40},  {99, 0x3C},
      {100, 0x41}, {101, 0x42}, {103, 0x44}, {109, 0x43}, {111, 0x45}, {114, 0x49}, {115, 0x4A},
      {116, 0x4B}, {118, 0x3D}, {119, 0x4D}, {120, 0x3B}, {121, 0x4E}, {122, 0x3A}, {123, 0x50},
      {124, 0x4F}, {125, 0x51}, {126, 0x52},
  };
  // clang-format on
  const std::map<uint16_t, uint8_t> modifiers = {
      {55, 0x08}, {56, 0x02}, {58, 0x04}, {59, 0x01}, {60, 0x20}, {61, 0x40}, {62, 0x10},
  };
  ASSERT_EQ(usages.size(), 73u);
  for (uint32_t k = 0; k <= 0xFFFF; ++k) {
    const auto keycode = static_cast<uint16_t>(k);
    const auto usage = usages.find(keycode);
    const auto modifier = modifiers.find(keycode);
    EXPECT_EQ(vorl_cg_to_hid(keycode), usage == usages.end() ? 0 : usage->second) << k;
    EXPECT_EQ(vorl_cg_to_mod(keycode), modifier == modifiers.end() ? 0 : modifier->second) << k;
  }
}

}  // namespace
}  // namespace vorlane::native
