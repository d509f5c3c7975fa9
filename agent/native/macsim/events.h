// Our own declarations of the CoreGraphics event calls the bridge uses to post input,
// over the simulated desktop (non-Apple builds only).
//  - Events and sources are CF objects, released with CFRelease; a Create call answers
//    NULL when the simulation fails the call or an allocation.
//  - CGEventCreate takes the current cursor location; CGEventPost logs the event (type,
//    keycode, flags, Unicode text, location, button, scroll amounts, source) and a posted
//    mouse event moves the cursor to its location. While the process is not trusted for
//    Accessibility the event is dropped, as macOS drops it: logged with delivered false,
//    no effect (the cursor stays).
//  - CGEventCreateScrollWheelEvent reads wheelCount (1 to 3) int32_t amounts after it,
//    vertical first.
// Every call may be made from any thread.
#ifndef VORLANE_NATIVE_MACSIM_EVENTS_H
#define VORLANE_NATIVE_MACSIM_EVENTS_H

#include "native/macsim/cf.h"
#include "native/macsim/coregraphics.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VorlSimCGEvent* CGEventRef;
typedef struct VorlSimCGEventSource* CGEventSourceRef;

typedef int32_t CGEventSourceStateID;
enum {
  kCGEventSourceStatePrivate = -1,
  kCGEventSourceStateCombinedSessionState = 0,
  kCGEventSourceStateHIDSystemState = 1,
};

typedef uint32_t CGEventType;
enum {
  kCGEventNull = 0,
  kCGEventLeftMouseDown = 1,
  kCGEventLeftMouseUp = 2,
  kCGEventRightMouseDown = 3,
  kCGEventRightMouseUp = 4,
  kCGEventMouseMoved = 5,
  kCGEventLeftMouseDragged = 6,
  kCGEventRightMouseDragged = 7,
  kCGEventKeyDown = 10,
  kCGEventKeyUp = 11,
  kCGEventFlagsChanged = 12,
  kCGEventScrollWheel = 22,
  kCGEventOtherMouseDown = 25,
  kCGEventOtherMouseUp = 26,
  kCGEventOtherMouseDragged = 27,
};

typedef uint32_t CGMouseButton;
enum {
  kCGMouseButtonLeft = 0,
  kCGMouseButtonRight = 1,
  kCGMouseButtonCenter = 2,
};

typedef uint16_t CGKeyCode;
typedef uint64_t CGEventFlags;
enum {
  kCGEventFlagMaskAlphaShift = 0x00010000,
  kCGEventFlagMaskShift = 0x00020000,
  kCGEventFlagMaskControl = 0x00040000,
  kCGEventFlagMaskAlternate = 0x00080000,
  kCGEventFlagMaskCommand = 0x00100000,
  kCGEventFlagMaskNumericPad = 0x00200000,
  kCGEventFlagMaskHelp = 0x00400000,
  kCGEventFlagMaskSecondaryFn = 0x00800000,
  kCGEventFlagMaskNonCoalesced = 0x00000100,
};

typedef uint32_t CGEventTapLocation;
enum {
  kCGHIDEventTap = 0,
  kCGSessionEventTap = 1,
  kCGAnnotatedSessionEventTap = 2,
};

typedef uint32_t CGScrollEventUnit;
enum {
  kCGScrollEventUnitPixel = 0,
  kCGScrollEventUnitLine = 1,
};

typedef unsigned long UniCharCount;

CFTypeID CGEventGetTypeID(void);
CFTypeID CGEventSourceGetTypeID(void);
CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID stateID);
CGEventRef CGEventCreate(CGEventSourceRef source);
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown);
CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouseType,
                                   CGPoint mouseCursorPosition, CGMouseButton mouseButton);
CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef source, CGScrollEventUnit units,
                                         uint32_t wheelCount, int32_t wheel1, ...);
void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount stringLength,
                                     const UniChar* unicodeString);
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
CGEventFlags CGEventGetFlags(CGEventRef event);
CGEventType CGEventGetType(CGEventRef event);
CGPoint CGEventGetLocation(CGEventRef event);
void CGEventPost(CGEventTapLocation tap, CGEventRef event);

#ifdef __cplusplus
}
#endif

#endif
