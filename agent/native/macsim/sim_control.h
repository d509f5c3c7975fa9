// Control of the simulated desktop behind native/macsim (non-Apple builds only), for
// tests and for the running binary's environment:
//  - VORLANE_SIM_DESKTOP: a JSON file describing the desktop (README.md in this folder);
//    without it, defaultDesktop();
//  - VORLANE_SIM_LOG: a file to which every posted event, HID device and report, prompt,
//    capture and PNG written is appended as one JSON line.
// Tests read the simulation's records in memory after keepHistory(true).
// The simulation starts lazily from the environment on first use. There is one desktop
// per process behind a mutex: every function here may be called from any thread, and
// the answers are copies.
#ifndef VORLANE_NATIVE_MACSIM_SIM_CONTROL_H
#define VORLANE_NATIVE_MACSIM_SIM_CONTROL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::sim {

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct Display {
  uint32_t id = 0;
  Rect bounds;              // points, global display space
  uint32_t pixelWidth = 0;  // the display's pixels; bounds times its scale
  uint32_t pixelHeight = 0;
  uint32_t seed = 0;  // picks the display's pixel pattern
};

// One window, front-most first in Desktop::windows. An absent field is left out of the
// window server's dictionary.
struct Window {
  std::optional<int64_t> number;
  std::optional<int64_t> ownerPid;
  std::optional<std::string> ownerName;
  std::optional<std::string> name;
  std::optional<Rect> bounds;
  std::optional<int64_t> layer;  // negative: a desktop element
  std::optional<bool> onScreen;  // absent counts as off screen, as on the Mac
};

struct Desktop {
  std::vector<Display> displays;  // the first is the main display
  std::vector<Window> windows;
  Point cursor;
  bool accessibilityTrusted = true;
  bool accessibilityPromptGrants = false;  // what the user does with the prompt
  bool screenRecordingGranted = true;
  bool screenRecordingPromptGrants = false;
  std::optional<int32_t> focusedPid;  // absent: no focused application
  // When false the focused-application attribute answers a value of the wrong type.
  bool focusedValueIsElement = true;
  // Whether the process holds the virtual-HID entitlement; without it no HID user device
  // can be created, as on a Mac.
  bool hidEntitlement = true;
};

// One display of 2560x1600 points at scale 1, two on-screen windows, both permissions
// and the virtual-HID entitlement granted, the first window's owner focused, the cursor
// at the display's centre.
[[nodiscard]] Desktop defaultDesktop();

// Replaces the desktop and clears the logs, the fault plans and removed symbols. Objects
// still alive stay alive (and counted).
void reset(const Desktop& desktop = defaultDesktop());
[[nodiscard]] Desktop desktop();
// Changes the desktop in place (e.g. revoke a permission) without clearing anything.
void setDesktop(const Desktop& desktop);

// Pixel content: RGBA bytes of one pixel of a display (pixel coordinates inside it) and
// of a window (pixel coordinates inside its image at nominal resolution).
[[nodiscard]] uint32_t displayPixel(const Display& display, uint32_t px, uint32_t py);
[[nodiscard]] uint32_t windowPixel(int64_t windowNumber, uint32_t px, uint32_t py);
// The colour of a point outside every display.
inline constexpr uint32_t kBackgroundPixel = 0x000000ffu;
// Every pixel of a capture made without Screen Recording: the desktop picture alone.
inline constexpr uint32_t kDesktopPicturePixel = 0x2d5b86ffu;
// RGBA bytes packed as 0xRRGGBBAA.
[[nodiscard]] inline constexpr uint32_t rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return (uint32_t{r} << 24) | (uint32_t{g} << 16) | (uint32_t{b} << 8) | a;
}

// Live reference-counted objects (constants excluded).
[[nodiscard]] size_t liveObjects();

// Fault injection. A named call (e.g. "CGWindowListCopyWindowInfo",
// "CGImageDestinationFinalize", "IOHIDUserDeviceCreateWithProperties") fails after
// `after` further calls succeed, `times` times (negative: for good).
void failCall(std::string_view name, int after = 0, int times = -1);
// The allocation after `after` further successful ones fails, `times` times (negative:
// for good). Counted: vorl_sim_calloc and every Create/Copy call of the frameworks made
// by the caller (objects the simulation builds for its own answers are not counted).
void failAllocationAfter(int after, int times = 1);
// Makes a run-time symbol lookup of `name` fail.
void removeSymbol(std::string_view name);
void clearFaults();

// Appends the log lines to the file at path from now on (empty: no log file), in place
// of VORLANE_SIM_LOG.
void openLog(const std::string& path);

// Records of what the bridge did: posted events, HID reports, prompts and captures. They
// are kept in memory only while keepHistory(true) is in force (off at process start, so
// a long-running process does not grow with its load; the log file is its record);
// keepHistory(false) drops what was kept. reset() empties them and keeps the switch.
void keepHistory(bool on);

struct PostedEvent {
  uint32_t type = 0;  // CGEventType
  uint16_t keycode = 0;
  uint64_t flags = 0;
  std::u16string text;  // CGEventKeyboardSetUnicodeString
  Point location;
  uint32_t button = 0;
  uint32_t scrollUnits = 0;
  uint32_t wheelCount = 0;
  int32_t wheel[3] = {0, 0, 0};  // vertical, horizontal, depth
  uint32_t tap = 0;
  bool hasSource = false;
  // False when the system dropped it (Accessibility not granted): it had no effect.
  bool delivered = true;
};
struct HidDevice {
  int serial = 0;  // 1, 2, ... in creation order
  std::optional<int64_t> vendorId;
  std::optional<int64_t> productId;
  std::optional<int64_t> versionNumber;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::vector<std::string> propertyKeys;  // in the order they were set
  std::vector<uint8_t> descriptor;
  size_t reportLength = 0;  // input-report bytes the descriptor declares
  bool queueSet = false;    // IOHIDUserDeviceSetDispatchQueue was called
  bool activated = false;
  bool cancelled = false;
  bool cancelHandlerSet = false;  // set before activation
  bool cancelHandlerRan = false;
  bool released = false;
};
struct HidReport {
  int deviceSerial = 0;
  uint64_t timestamp = 0;
  std::vector<uint8_t> bytes;
  bool accepted = false;  // false: length differs from the descriptor's
};
struct Prompt {
  std::string permission;  // "accessibility" or "screen_recording"
  bool granted = false;    // the answer after the prompt
};
struct Capture {
  Rect rect;  // asked bounds (NaN origin for a window's own bounds)
  uint32_t listOption = 0;
  uint32_t windowId = 0;
  uint32_t imageOption = 0;
  bool produced = false;  // false: no image at all (NULL); an empty one is 0 by 0
  size_t width = 0;
  size_t height = 0;
};

[[nodiscard]] std::vector<PostedEvent> events();
[[nodiscard]] std::vector<HidDevice> hidDevices();
[[nodiscard]] std::vector<HidReport> hidReports();
[[nodiscard]] std::vector<Prompt> prompts();
[[nodiscard]] std::vector<Capture> captures();
[[nodiscard]] Point cursor();
// Breaches of a documented rule that a Mac does not stop the process for (a cancelled HID
// device released before its cancel handler ran), one "call: what" text each; each is
// also logged. Tests expect none. reset() empties them.
[[nodiscard]] std::vector<std::string> errors();

// The input-report length (bytes) a HID report descriptor declares: the Input items'
// report size times count, summed; a report ID item adds its byte.
[[nodiscard]] size_t inputReportLength(const std::vector<uint8_t>& descriptor);

}  // namespace vorlane::sim

#endif
