// Focused application, pointer location and main-display size.
#include "native/cf_ref.h"
#include "native/native.h"

using vorlane::native::CFRef;

extern "C" {

int32_t focused_application_pid(void) {
  if (!AXIsProcessTrusted()) {
    return 0;
  }
  auto systemWide = CFRef<AXUIElementRef>::adopt(AXUIElementCreateSystemWide());
  if (!systemWide) {
    return 0;
  }
  // An application that does not answer must not hold the caller for the default minute.
  AXUIElementSetMessagingTimeout(systemWide.get(), 1.0f);
  CFTypeRef copied = nullptr;
  const AXError err =
      AXUIElementCopyAttributeValue(systemWide.get(), CFSTR("AXFocusedApplication"), &copied);
  auto value = CFRef<CFTypeRef>::adopt(copied);
  systemWide.reset();
  if (err != kAXErrorSuccess || !value || CFGetTypeID(value.get()) != AXUIElementGetTypeID()) {
    return 0;
  }
  pid_t pid = 0;
  if (AXUIElementGetPid(static_cast<AXUIElementRef>(value.get()), &pid) != kAXErrorSuccess) {
    return 0;
  }
  return static_cast<int32_t>(pid);
}

void get_cursor_pos(double* x, double* y) {
  CGPoint location = CGPointZero;  // what the caller sees when the system gives nothing
  auto event = CFRef<CGEventRef>::adopt(CGEventCreate(nullptr));
  if (event) {
    location = CGEventGetLocation(event.get());
  }
  if (x != nullptr) {
    *x = location.x;
  }
  if (y != nullptr) {
    *y = location.y;
  }
}

void get_main_display_size(double* w, double* h) {
  const CGDirectDisplayID main = CGMainDisplayID();
  if (w != nullptr) {
    *w = static_cast<double>(CGDisplayPixelsWide(main));
  }
  if (h != nullptr) {
    *h = static_cast<double>(CGDisplayPixelsHigh(main));
  }
}

}  // extern "C"
