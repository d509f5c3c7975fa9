// The virtual HID keyboard and mouse: making them, the key tables, and the reports.
#include "native/hid_devices.h"

#include <algorithm>

#include "native/native.h"

namespace vorlane::native {
namespace {

struct SharedInput {
  std::mutex mu;
  InputState state;
};

SharedInput& shared() {
  // Never destroyed: the devices live until the process ends, and a static destructor
  // would release them while other threads may still be posting.
  static SharedInput* const instance = new SharedInput;
  return *instance;
}

CFNumberRef makeInt32(int32_t value) {
  return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
}

CFStringRef makeUtf8(const char* text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

constexpr std::pair<uint16_t, uint8_t> kModifierBits[] = {
    {55, 0x08}, {56, 0x02}, {58, 0x04}, {59, 0x01}, {60, 0x20}, {61, 0x40}, {62, 0x10},
};

constexpr std::pair<uint16_t, uint8_t> kKeycodeUsages[] = {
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
static_assert(std::size(kKeycodeUsages) == 73);

constexpr std::size_t kHighestMappedKeycode = 126;

constexpr std::array<uint8_t, kHighestMappedKeycode + 1> kUsageByKeycode = [] {
  std::array<uint8_t, kHighestMappedKeycode + 1> table{};
  for (const auto& [keycode, usage] : kKeycodeUsages) table[keycode] = usage;
  return table;
}();

}  // namespace

LockedInput lockInputState() { return LockedInput(shared().mu, shared().state); }

HidDevice& HidDevice::operator=(HidDevice&& other) noexcept {
  if (this != &other) {
    reset();
    ref_ = std::exchange(other.ref_, nullptr);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

void HidDevice::activate(dispatch_queue_t queue) {
  if (ref_ == nullptr || active_ || queue == nullptr) return;
  IOHIDUserDeviceSetDispatchQueue(ref_, queue);
  vorl_hid_release_on_cancel(ref_);
  IOHIDUserDeviceActivate(ref_);
  active_ = true;
}

void HidDevice::reset() {
  if (ref_ == nullptr) return;
  IOHIDUserDeviceRef ref = std::exchange(ref_, nullptr);
  // An activated device's reference belongs to its cancel handler, which releases it once
  // the cancel is done; an inactive one has no handler and is released here.
  if (std::exchange(active_, false)) {
    IOHIDUserDeviceCancel(ref);
  } else {
    CFRelease(ref);
  }
}

dispatch_queue_t hidDispatchQueue() {
  static dispatch_queue_t queue = nullptr;
  if (queue == nullptr)
    queue = dispatch_queue_create("com.vorlane.desktop.hid", DISPATCH_QUEUE_SERIAL);
  return queue;
}

void resetInputStateForTesting() {
  LockedInput s = lockInputState();
  *s = InputState{};
}

uint8_t vorl_cg_to_hid(uint16_t keycode) {
  return keycode < kUsageByKeycode.size() ? kUsageByKeycode[keycode] : 0;
}

uint8_t vorl_cg_to_mod(uint16_t keycode) {
  for (const auto& [code, bit] : kModifierBits) {
    if (code == keycode) return bit;
  }
  return 0;
}

std::array<uint8_t, kHidKbdReportLen> keyboardReport(uint8_t mod,
                                                     const std::array<uint8_t, 6>& keys) {
  return {mod, 0, keys[0], keys[1], keys[2], keys[3], keys[4], keys[5]};
}

std::array<uint8_t, kHidMouseReportLen> mouseReport(uint8_t buttons, uint16_t x, uint16_t y,
                                                    int8_t wheel) {
  return {static_cast<uint8_t>(buttons & 0x07), static_cast<uint8_t>(x & 0xFF),
          static_cast<uint8_t>(x >> 8),         static_cast<uint8_t>(y & 0xFF),
          static_cast<uint8_t>(y >> 8),         static_cast<uint8_t>(wheel)};
}

uint16_t hidAxis(double v, double extent) {
  const double scaled = v / std::max(extent, 1.0) * static_cast<double>(kHidAxisMax);
  // Clamped as a double so that no out-of-range conversion can happen; NaN fails the test.
  if (!(scaled > 0.0)) return 0;
  if (scaled >= static_cast<double>(kHidAxisMax)) return kHidAxisMax;
  return static_cast<uint16_t>(scaled);
}

HidDevice vorl_hid_make(const uint8_t* desc, std::size_t dlen, int product) {
  const auto props = CFRef<CFMutableDictionaryRef>::adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!props) return {};
  const auto descriptor =
      CFRef<CFDataRef>::adopt(CFDataCreate(kCFAllocatorDefault, desc, static_cast<CFIndex>(dlen)));
  const auto vendor = CFRef<CFNumberRef>::adopt(makeInt32(kHidVendorId));
  const auto productId = CFRef<CFNumberRef>::adopt(makeInt32(product));
  const auto version = CFRef<CFNumberRef>::adopt(makeInt32(1));
  const auto manufacturer = CFRef<CFStringRef>::adopt(makeUtf8("Vorlane"));
  const auto productName = CFRef<CFStringRef>::adopt(makeUtf8("Vorlane HID"));
  const std::pair<CFStringRef, CFTypeRef> properties[] = {
      {CFSTR(kIOHIDReportDescriptorKey), descriptor.get()},
      {CFSTR(kIOHIDVendorIDKey), vendor.get()},
      {CFSTR(kIOHIDProductIDKey), productId.get()},
      {CFSTR(kIOHIDVersionNumberKey), version.get()},
      {CFSTR(kIOHIDManufacturerKey), manufacturer.get()},
      {CFSTR(kIOHIDProductKey), productName.get()},
  };
  for (const auto& [key, value] : properties) {
    // A value that could not be made leaves its key out; the device is still requested.
    if (value != nullptr) CFDictionarySetValue(props.get(), key, value);
  }
  auto device =
      HidDevice::adopt(IOHIDUserDeviceCreateWithProperties(kCFAllocatorDefault, props.get(), 0));
  if (device) device.activate(hidDispatchQueue());
  return device;
}

int hidStart(InputState& s) {
  if (s.ok != 0) return 1;
  s.keys.fill(0);
  s.kb = vorl_hid_make(kHidKbdDesc.data(), kHidKbdDesc.size(), kHidKeyboardProductId);
  s.mouse = vorl_hid_make(kHidMouseDesc.data(), kHidMouseDesc.size(), kHidMouseProductId);
  s.ok = (s.kb && s.mouse) ? 1 : 0;
  if (s.ok == 0) {
    // A half-made pair is released at once (cancelled first, by HidDevice) so that the
    // next start makes both again.
    s.kb = {};
    s.mouse = {};
  }
  return s.ok;
}

void vorl_hid_kbd_report(InputState& s) {
  if (!s.kb) return;
  const auto report = keyboardReport(s.mod, s.keys);
  (void)IOHIDUserDeviceHandleReportWithTimeStamp(s.kb.get(), mach_absolute_time(), report.data(),
                                                 static_cast<CFIndex>(report.size()));
}

void vorl_hid_mouse_report(InputState& s, double x, double y, int8_t wheel) {
  if (s.ok == 0 || !s.mouse) return;
  // The display mode's size: for a scaled (HiDPI) mode the window server reports it in the
  // same points the pointer moves in, so the two scales agree.
  const CGDirectDisplayID display = CGMainDisplayID();
  const auto width = static_cast<double>(CGDisplayPixelsWide(display));
  const auto height = static_cast<double>(CGDisplayPixelsHigh(display));
  const auto report = mouseReport(s.buttons, hidAxis(x, width), hidAxis(y, height), wheel);
  s.lastPointer = std::pair{x, y};
  (void)IOHIDUserDeviceHandleReportWithTimeStamp(s.mouse.get(), mach_absolute_time(), report.data(),
                                                 static_cast<CFIndex>(report.size()));
}

}  // namespace vorlane::native

extern "C" int vorl_hid_start(void) {
  vorlane::native::LockedInput s = vorlane::native::lockInputState();
  return vorlane::native::hidStart(*s);
}

extern "C" int vorl_hid_active(void) {
  vorlane::native::LockedInput s = vorlane::native::lockInputState();
  return s->ok;
}
