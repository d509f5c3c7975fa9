// Accessibility and Screen Recording checks, with and without the system's prompt.
#include "native/cf_ref.h"
#include "native/native.h"

using vorlane::native::CFRef;

extern "C" {

uint8_t ax_trusted_no_prompt(void) { return AXIsProcessTrusted() ? 1 : 0; }

uint8_t ax_trusted_with_prompt(void) {
  const void* keys[] = {kAXTrustedCheckOptionPrompt};
  const void* values[] = {kCFBooleanTrue};
  auto options = CFRef<CFDictionaryRef>::adopt(
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks));
  return AXIsProcessTrustedWithOptions(options.get()) ? 1 : 0;
}

uint8_t screen_capture_preflight(void) { return CGPreflightScreenCaptureAccess() ? 1 : 0; }

uint8_t screen_capture_request(void) { return CGRequestScreenCaptureAccess() ? 1 : 0; }

}  // extern "C"
