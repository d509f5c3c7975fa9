// Our own declarations of the Accessibility calls the bridge uses, over the simulated
// desktop (non-Apple builds only).
//  - AXIsProcessTrustedWithOptions with {kAXTrustedCheckOptionPrompt: true} records a
//    prompt when the process is not trusted (the desktop decides whether the prompt
//    grants trust) and answers the trust afterwards.
//  - The system-wide element answers "AXFocusedApplication" with an element of the
//    focused process, kAXErrorNoValue when none is focused, kAXErrorAPIDisabled when the
//    process is not trusted.
#ifndef VORLANE_NATIVE_MACSIM_ACCESSIBILITY_H
#define VORLANE_NATIVE_MACSIM_ACCESSIBILITY_H

#include <sys/types.h>

#include "native/macsim/cf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef const struct VorlSimAXUIElement* AXUIElementRef;
typedef int32_t AXError;
enum {
  kAXErrorSuccess = 0,
  kAXErrorFailure = -25200,
  kAXErrorIllegalArgument = -25201,
  kAXErrorInvalidUIElement = -25202,
  kAXErrorCannotComplete = -25204,
  kAXErrorAttributeUnsupported = -25205,
  kAXErrorAPIDisabled = -25211,
  kAXErrorNoValue = -25212,
};

#define kAXFocusedApplicationAttribute CFSTR("AXFocusedApplication")
extern const CFStringRef kAXTrustedCheckOptionPrompt;

Boolean AXIsProcessTrusted(void);
Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options);

CFTypeID AXUIElementGetTypeID(void);
AXUIElementRef AXUIElementCreateSystemWide(void);
AXError AXUIElementSetMessagingTimeout(AXUIElementRef element, float timeoutInSeconds);
AXError AXUIElementCopyAttributeValue(AXUIElementRef element, CFStringRef attribute,
                                      CFTypeRef* value);
AXError AXUIElementGetPid(AXUIElementRef element, pid_t* pid);

#ifdef __cplusplus
}
#endif

#endif
