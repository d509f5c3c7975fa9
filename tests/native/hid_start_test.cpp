// Making and starting the virtual keyboard and mouse: their properties, a second start,
// and starts that fail part-way (no half-made pair, no leak, retried next time).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/hid_devices.h"
#include "native/macsim/sim_control.h"
#include "native/native.h"

namespace vorlane::native {
namespace {

class HidStart : public ::testing::Test {
 protected:
  void SetUp() override {
    resetInputStateForTesting();
    sim::reset();
    baseline_ = sim::liveObjects();
  }
  void TearDown() override {
    resetInputStateForTesting();
    sim::clearFaults();
  }

  static std::vector<sim::HidDevice> liveDevices() {
    std::vector<sim::HidDevice> out;
    for (const sim::HidDevice& d : sim::hidDevices()) {
      if (!d.released) out.push_back(d);
    }
    return out;
  }

  size_t baseline_ = 0;
};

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
  EXPECT_EQ(devices[0].productId, kHidKeyboardProductId);
  EXPECT_EQ(devices[1].vendorId, 0x1209);
  EXPECT_EQ(sim::liveObjects(), baseline_ + 2);
}

TEST(HidKeyTables, ModifiersAndUsages) {
  struct Case {
    uint16_t keycode;
    uint8_t usage;
    uint8_t modifier;
  };
  const Case cases[] = {
      {0, 0x04, 0},  {11, 0x05, 0},  {18, 0x1E, 0},  {29, 0x27, 0},  {24, 0x2E, 0},  {42, 0x31, 0},
      {36, 0x28, 0}, {48, 0x2B, 0},  {49, 0x2C, 0},  {51, 0x2A, 0},  {53, 0x29, 0},  {96, 0x3E, 0},
      {99, 0x3C, 0}, {114, 0x49, 0}, {119, 0x4D, 0}, {123, 0x50, 0}, {126, 0x52, 0}, {55, 0, 0x08},
      {56, 0, 0x02}, {58, 0, 0x04},  {59, 0, 0x01},  {60, 0, 0x20},  {61, 0, 0x40},  {62, 0, 0x10},
      {10, 0, 0},    {52, 0, 0},     {54, 0, 0},     {57, 0, 0},     {63, 0, 0},     {64, 0, 0},
      {95, 0, 0},    {102, 0, 0},    {104, 0, 0},    {110, 0, 0},    {112, 0, 0},    {113, 0, 0},
      {117, 0, 0},   {127, 0, 0},    {0xFFFF, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vorl_cg_to_hid(c.keycode), c.usage) << c.keycode;
    EXPECT_EQ(vorl_cg_to_mod(c.keycode), c.modifier) << c.keycode;
  }
  int mapped = 0;
  for (uint32_t k = 0; k <= 0xFFFF; ++k) mapped += vorl_cg_to_hid(static_cast<uint16_t>(k)) != 0;
  EXPECT_EQ(mapped, 73);
}

}  // namespace
}  // namespace vorlane::native
