// Making and starting the virtual keyboard and mouse: their properties, a second start,
// and starts that fail part-way (no half-made pair, no leak, retried next time).
#include <gtest/gtest.h>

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
  EXPECT_EQ(kb.descriptor, std::vector<uint8_t>(kHidKbdDesc.begin(), kHidKbdDesc.end()));
  EXPECT_EQ(mouse.descriptor, std::vector<uint8_t>(kHidMouseDesc.begin(), kHidMouseDesc.end()));
  // The simulation derives these from the descriptors: they must match the report layouts.
  EXPECT_EQ(kb.reportLength, kHidKbdReportLen);
  EXPECT_EQ(mouse.reportLength, kHidMouseReportLen);
  EXPECT_EQ(kb.productId, kHidKeyboardProductId);
  EXPECT_EQ(mouse.productId, kHidKeyboardProductId + 1);
  for (const sim::HidDevice& d : devices) {
    EXPECT_TRUE(d.activated);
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
    post_key_event(0, 1);  // without devices a key is a posted event
    EXPECT_TRUE(sim::hidReports().empty());
    EXPECT_EQ(sim::events().size(), 1u);

    EXPECT_EQ(vorl_hid_start(), 1);
    EXPECT_EQ(vorl_hid_active(), 1);
    EXPECT_EQ(liveDevices().size(), 2u);
    EXPECT_EQ(sim::liveObjects(), baseline_ + 3);  // the devices and the shared event source
  }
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
