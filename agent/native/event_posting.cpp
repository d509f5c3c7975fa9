// The input operations: each key, character, mouse action and scroll becomes either a
// report of the virtual devices or a system event posted at the HID event tap.
//
// Every operation takes the input-state lock once for its whole run, so that a state
// change and the report that carries it reach the device in the same order on every
// thread; otherwise a stale report could overtake a newer one and leave a key held.
#include <algorithm>

#include "native/hid_devices.h"
#include "native/native.h"

namespace vorlane::native {
namespace {

using Event = CFRef<CGEventRef>;

constexpr int32_t kWheelLimit = 127;

// The shared source, made on first need; none when making it failed (then the event is
// made without a source and the next posted event tries again).
CGEventSourceRef sharedSource(InputState& s) {
  if (!s.source)
    s.source = EventSource::adopt(CGEventSourceCreate(kCGEventSourceStateHIDSystemState));
  return s.source.get();
}

void post(const Event& event) {
  if (event) CGEventPost(kCGHIDEventTap, event.get());
}

void postKeyboard(InputState& s, uint16_t keycode, bool down) {
  const auto event = Event::adopt(CGEventCreateKeyboardEvent(sharedSource(s), keycode, down));
  post(event);
}

void pressUsage(std::array<uint8_t, 6>& keys, uint8_t usage) {
  if (std::ranges::find(keys, usage) != keys.end()) return;
  // A seventh simultaneous key does not fit the boot report and is dropped.
  if (auto empty = std::ranges::find(keys, uint8_t{0}); empty != keys.end()) *empty = usage;
}

void releaseUsage(std::array<uint8_t, 6>& keys, uint8_t usage) {
  // Other slots stay where they are: the hole is filled by the next new key.
  std::ranges::replace(keys, usage, uint8_t{0});
}

void keyEvent(InputState& s, uint16_t keycode, bool down) {
  if (s.ok == 0) return postKeyboard(s, keycode, down);
  if (const uint8_t bit = vorl_cg_to_mod(keycode); bit != 0) {
    s.mod = down ? static_cast<uint8_t>(s.mod | bit) : static_cast<uint8_t>(s.mod & ~bit);
    return vorl_hid_kbd_report(s);
  }
  if (const uint8_t usage = vorl_cg_to_hid(keycode); usage != 0) {
    down ? pressUsage(s.keys, usage) : releaseUsage(s.keys, usage);
    return vorl_hid_kbd_report(s);
  }
  // The virtual keyboard has no such key: it still reaches the system as a posted event.
  postKeyboard(s, keycode, down);
}

uint8_t buttonBit(uint32_t type) {
  switch (type) {
    case VORL_EVENT_LEFT_MOUSE_DOWN:
    case VORL_EVENT_LEFT_MOUSE_UP:
      return 0x01;
    case VORL_EVENT_RIGHT_MOUSE_DOWN:
    case VORL_EVENT_RIGHT_MOUSE_UP:
      return 0x02;
    case VORL_EVENT_OTHER_MOUSE_DOWN:
    case VORL_EVENT_OTHER_MOUSE_UP:
      return 0x04;
    default:
      return 0;
  }
}

bool isButtonDown(uint32_t type) {
  return type == VORL_EVENT_LEFT_MOUSE_DOWN || type == VORL_EVENT_RIGHT_MOUSE_DOWN ||
         type == VORL_EVENT_OTHER_MOUSE_DOWN;
}

// Where the pointer is now; the virtual mouse's last position when the system cannot say.
std::optional<std::pair<double, double>> pointerLocation(const InputState& s) {
  const auto probe = Event::adopt(CGEventCreate(nullptr));
  if (!probe) return s.lastPointer;
  const CGPoint at = CGEventGetLocation(probe.get());
  return std::pair{static_cast<double>(at.x), static_cast<double>(at.y)};
}

}  // namespace
}  // namespace vorlane::native

namespace native = vorlane::native;
using native::LockedInput;
using native::lockInputState;

extern "C" void post_key_event(uint16_t keycode, uint8_t keyDown) {
  LockedInput s = lockInputState();
  native::keyEvent(*s, keycode, keyDown != 0);
}

extern "C" void post_char_key_event(uint16_t keycode, uint8_t keyDown, uint8_t shift) {
  LockedInput s = lockInputState();
  // With the virtual keyboard the typing code holds the shift key itself.
  if (s->ok != 0) return native::keyEvent(*s, keycode, keyDown != 0);
  const auto event = native::Event::adopt(
      CGEventCreateKeyboardEvent(native::sharedSource(*s), keycode, keyDown != 0));
  if (event && shift != 0) CGEventSetFlags(event.get(), kCGEventFlagMaskShift);
  native::post(event);
}

extern "C" void post_unicode_char(uint16_t ch, uint8_t keyDown) {
  LockedInput s = lockInputState();
  const auto event =
      native::Event::adopt(CGEventCreateKeyboardEvent(native::sharedSource(*s), 0, keyDown != 0));
  if (!event) return;
  const UniChar text[1] = {ch};
  CGEventKeyboardSetUnicodeString(event.get(), 1, text);
  native::post(event);
}

extern "C" void post_mouse_event(uint32_t type, uint32_t button, double x, double y) {
  LockedInput s = lockInputState();
  if (s->ok != 0) {
    if (const uint8_t bit = native::buttonBit(type); bit != 0) {
      s->buttons = native::isButtonDown(type) ? static_cast<uint8_t>(s->buttons | bit)
                                              : static_cast<uint8_t>(s->buttons & ~bit);
    }
    return native::vorl_hid_mouse_report(*s, x, y, 0);
  }
  const auto event = native::Event::adopt(
      CGEventCreateMouseEvent(native::sharedSource(*s), static_cast<CGEventType>(type),
                              CGPoint{x, y}, static_cast<CGMouseButton>(button)));
  native::post(event);
}

extern "C" void post_scroll_event(int32_t dy, int32_t dx) {
  LockedInput s = lockInputState();
  if (s->ok != 0) {
    const auto at = native::pointerLocation(*s);
    // Without any known position a report would throw the pointer to a corner and
    // scroll whatever is there, so the scroll is dropped instead.
    if (!at) return;
    const auto wheel =
        static_cast<int8_t>(std::clamp(dy, -native::kWheelLimit, native::kWheelLimit));
    return native::vorl_hid_mouse_report(*s, at->first, at->second, wheel);
  }
  const auto event = native::Event::adopt(
      CGEventCreateScrollWheelEvent(native::sharedSource(*s), kCGScrollEventUnitPixel, 2, dy, dx));
  native::post(event);
}
