// The virtual HID keyboard and mouse, and the process-wide input state that the input
// operations share.
//
// Contract:
//  - All shared input state (the two devices and their start flag, the six pressed-key
//    slots, the modifier and button bits, the shared event source) lives in one InputState
//    that is reachable only through lockInputState(). Every function below that takes an
//    InputState& requires that lock to be held by its caller; the C operations take it
//    once and then call each other's locked forms, so one operation can use another
//    without deadlock.
//  - The lock is held only around short platform calls (device creation, report sends,
//    event creation and posting), never across a sleep.
//  - Devices and the event source, once made, live until the process ends; the state is
//    never destroyed. resetInputStateForTesting() is the one way back to "no devices".
//  - Sends and device failures are silent: a failed start shows only as ok == 0.
//
// Device life cycle, each step after the documented rule of IOKit's user-space HID
// devices:
//  1. IOHIDUserDeviceCreateWithProperties makes the device; the system sees it from then
//     on, and IOHIDUserDeviceHandleReportWithTimeStamp can send its reports (sending
//     needs no activation). Without the virtual-HID entitlement no device is made and
//     input takes the posted-event path.
//  2. IOHIDUserDeviceSetDispatchQueue, before activation: a device must have a dispatch
//     queue before IOHIDUserDeviceActivate, which otherwise stops the process. The queue
//     is one serial queue of our own (hidDispatchQueue), shared by both devices and never
//     released, since they live until the process ends. Only the cancel handler (see
//     step 3) runs on it.
//  3. IOHIDUserDeviceActivate: the documented life cycle of a device is created
//     (inactive), activated, cancelled. Our reports do not depend on activation and we
//     handle no device events; we activate so that the devices in use follow that
//     life cycle rather than rest on what an inactive device does. When no queue can be
//     made the device stays inactive and still reports.
//     Just before it, a cancel handler (with the queue, so never on a device left
//     inactive): a cancelled device may be released only once its cancel handler has
//     been called, so that the framework's asynchronous objects are gone first, so the
//     handler holds the device's reference and releases it.
//  4. IOHIDUserDeviceCancel before the last release of an activated device: an activated
//     device must be cancelled before it is released, and its handler then releases it.
//     HidDevice below is the one owner of a device and does this in one place, for the
//     half-made pair that a failed start releases as for the test reset; in normal
//     running nothing releases a device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "native/cf_ref.h"
#include "native/platform.h"

namespace vorlane::native {

using EventSource = CFRef<CGEventSourceRef>;

// The one owner of a virtual HID device; wrap the device on the line that creates it.
// Releasing (reset, destruction, assignment over it) cancels an activated device, whose
// cancel handler then releases it (possibly after reset returns); an inactive device is
// released at once.
// Not thread-safe: it lives in the InputState, under its lock.
class HidDevice final {
 public:
  HidDevice() = default;
  [[nodiscard]] static HidDevice adopt(IOHIDUserDeviceRef ref) { return HidDevice(ref); }

  HidDevice(const HidDevice&) = delete;
  HidDevice& operator=(const HidDevice&) = delete;
  HidDevice(HidDevice&& other) noexcept
      : ref_(std::exchange(other.ref_, nullptr)), active_(std::exchange(other.active_, false)) {}
  HidDevice& operator=(HidDevice&& other) noexcept;
  ~HidDevice() { reset(); }

  [[nodiscard]] IOHIDUserDeviceRef get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  [[nodiscard]] bool active() const { return active_; }

  // Hands the device `queue` and activates it; with no queue the device stays inactive.
  void activate(dispatch_queue_t queue);
  void reset();

 private:
  explicit HidDevice(IOHIDUserDeviceRef ref) : ref_(ref) {}
  IOHIDUserDeviceRef ref_ = nullptr;
  bool active_ = false;
};

// The serial queue the devices are handed before activation: made on first use, never
// released; none when it cannot be made (then the next call tries again). The caller
// holds the input-state lock.
[[nodiscard]] dispatch_queue_t hidDispatchQueue();

inline constexpr std::size_t kHidKbdDescLen = 45;
inline constexpr std::size_t kHidMouseDescLen = 64;
inline constexpr std::size_t kHidKbdReportLen = 8;
inline constexpr std::size_t kHidMouseReportLen = 6;
inline constexpr int kHidVendorId = 0x1209;
inline constexpr int kHidKeyboardProductId = 0x5670;
inline constexpr int kHidMouseProductId = kHidKeyboardProductId + 1;
inline constexpr int kHidAxisMax = 32767;

// Boot-style keyboard: modifier byte, reserved byte, six key slots; no report ID.
inline constexpr std::array<uint8_t, kHidKbdDescLen> kHidKbdDesc = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25,
    0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};

// Absolute pointer: three buttons and five padding bits, X and Y 0..32767, a wheel.
inline constexpr std::array<uint8_t, kHidMouseDescLen> kHidMouseDesc = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
    0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x03,
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x16, 0x00, 0x00, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02,
    0x81, 0x02, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xC0, 0xC0};

struct InputState {
  int ok = 0;  // g_hid_ok: 1 exactly when both devices exist
  HidDevice kb;
  HidDevice mouse;
  std::array<uint8_t, 6> keys{};  // HID usages held down, 0 = empty slot
  uint8_t mod = 0;                // modifier bits of the keyboard report
  uint8_t buttons = 0;            // bit 0 left, bit 1 right, bit 2 middle
  EventSource source;             // shared by every posted event, made on first use
  // Where the virtual mouse last put the pointer, for a scroll when the system cannot
  // tell the current location.
  std::optional<std::pair<double, double>> lastPointer;
};

// Holds the input-state lock for its lifetime and gives access to the state.
class LockedInput final {
 public:
  LockedInput(std::mutex& mu, InputState& state) : lock_(mu), state_(state) {}
  InputState& operator*() const { return state_; }
  InputState* operator->() const { return &state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  InputState& state_;
};

[[nodiscard]] LockedInput lockInputState();

// Releases the devices and the event source and clears every bit, as at process start.
void resetInputStateForTesting();

// HID keyboard usage of a macOS virtual keycode, 0 when the virtual keyboard has no key
// for it (modifiers included).
[[nodiscard]] uint8_t vorl_cg_to_hid(uint16_t keycode);
// Modifier-byte bit of a modifier keycode, 0 for any other keycode.
[[nodiscard]] uint8_t vorl_cg_to_mod(uint16_t keycode);

// Report layouts.
[[nodiscard]] std::array<uint8_t, kHidKbdReportLen> keyboardReport(
    uint8_t mod, const std::array<uint8_t, 6>& keys);
[[nodiscard]] std::array<uint8_t, kHidMouseReportLen> mouseReport(uint8_t buttons, uint16_t x,
                                                                  uint16_t y, int8_t wheel);
// One absolute axis: v / extent scaled to 0..32767, truncated; NaN and values outside the
// display give the nearest edge; an extent below 1 counts as 1.
[[nodiscard]] uint16_t hidAxis(double v, double extent);

// Makes one device and activates it on hidDispatchQueue(); an empty handle when making
// it fails.
[[nodiscard]] HidDevice vorl_hid_make(const uint8_t* desc, std::size_t dlen, int product);

// Locked forms of the operations (caller holds the input-state lock).
int hidStart(InputState& s);
void vorl_hid_kbd_report(InputState& s);
void vorl_hid_mouse_report(InputState& s, double x, double y, int8_t wheel);

}  // namespace vorlane::native
