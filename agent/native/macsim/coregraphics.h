// Our own declarations of the CoreGraphics calls the bridge uses for displays, the window
// list, window-server images and the Screen Recording permission, over the simulated
// desktop (non-Apple builds only).
//  - Coordinates are points in the global display space; the main display is the first
//    active display and its origin is (0, 0) in the default desktop.
//  - CGWindowListCopyWindowInfo lists windows front-most first, one dictionary per window
//    with only the keys whose values the desktop gives; the caller releases the array.
//  - The window-image function is deliberately not declared: the SDKs that mark it
//    unavailable make callers look it up at run time (see dl.h).
//  - CGImageRelease(NULL) does nothing.
// Every call may be made from any thread.
#ifndef VORLANE_NATIVE_MACSIM_COREGRAPHICS_H
#define VORLANE_NATIVE_MACSIM_COREGRAPHICS_H

#include "native/macsim/cf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef double CGFloat;
typedef struct CGPoint {
  CGFloat x;
  CGFloat y;
} CGPoint;
typedef struct CGSize {
  CGFloat width;
  CGFloat height;
} CGSize;
typedef struct CGRect {
  CGPoint origin;
  CGSize size;
} CGRect;

extern const CGPoint CGPointZero;
extern const CGRect CGRectZero;
// The rectangle with an infinite origin that means "no rectangle".
extern const CGRect CGRectNull;

static inline CGPoint CGPointMake(CGFloat x, CGFloat y) {
  CGPoint p = {x, y};
  return p;
}
static inline CGSize CGSizeMake(CGFloat width, CGFloat height) {
  CGSize s = {width, height};
  return s;
}
static inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height) {
  CGRect r = {{x, y}, {width, height}};
  return r;
}
bool CGRectIsNull(CGRect rect);
bool CGRectIsEmpty(CGRect rect);

// Reads the "X", "Y", "Width" and "Height" numbers of a bounds dictionary; false (rect
// untouched) when dict is NULL or a key is missing or not a number.
bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dict, CGRect* rect);
CFDictionaryRef CGRectCreateDictionaryRepresentation(CGRect rect);

typedef int32_t CGError;
enum {
  kCGErrorSuccess = 0,
  kCGErrorFailure = 1000,
  kCGErrorIllegalArgument = 1001,
  kCGErrorNoneAvailable = 1011,
};

typedef uint32_t CGDirectDisplayID;
// Writes at most maxDisplays identifiers (none when activeDisplays is NULL) and the
// number of active displays.
CGError CGGetActiveDisplayList(uint32_t maxDisplays, CGDirectDisplayID* activeDisplays,
                               uint32_t* displayCount);
// 0 when the desktop has no display.
CGDirectDisplayID CGMainDisplayID(void);
// CGRectZero, and 0 pixels, for an unknown display.
CGRect CGDisplayBounds(CGDirectDisplayID display);
size_t CGDisplayPixelsWide(CGDirectDisplayID display);
size_t CGDisplayPixelsHigh(CGDirectDisplayID display);

typedef uint32_t CGWindowID;
#define kCGNullWindowID ((CGWindowID)0)

typedef uint32_t CGWindowListOption;
enum {
  kCGWindowListOptionAll = 0,
  kCGWindowListOptionOnScreenOnly = 1 << 0,
  kCGWindowListOptionOnScreenAboveWindow = 1 << 1,
  kCGWindowListOptionOnScreenBelowWindow = 1 << 2,
  kCGWindowListOptionIncludingWindow = 1 << 3,
  kCGWindowListExcludeDesktopElements = 1 << 4,
};

typedef uint32_t CGWindowImageOption;
enum {
  kCGWindowImageDefault = 0,
  kCGWindowImageBoundsIgnoreFraming = 1 << 0,
  kCGWindowImageShouldBeOpaque = 1 << 1,
  kCGWindowImageOnlyShadows = 1 << 2,
  kCGWindowImageBestResolution = 1 << 3,
  kCGWindowImageNominalResolution = 1 << 4,
};

// Keys of the window dictionaries.
extern const CFStringRef kCGWindowNumber;
extern const CFStringRef kCGWindowLayer;
extern const CFStringRef kCGWindowBounds;
extern const CFStringRef kCGWindowOwnerPID;
extern const CFStringRef kCGWindowOwnerName;
extern const CFStringRef kCGWindowName;
extern const CFStringRef kCGWindowIsOnscreen;

// NULL when the window server gives no list (the simulation fails it on request).
// Only kCGWindowListOptionOnScreenOnly and kCGWindowListExcludeDesktopElements (windows
// of a negative layer) filter; relativeToWindow is ignored.
CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relativeToWindow);

typedef struct VorlSimCGImage* CGImageRef;
CFTypeID CGImageGetTypeID(void);
CGImageRef CGImageRetain(CGImageRef image);
void CGImageRelease(CGImageRef image);
size_t CGImageGetWidth(CGImageRef image);
size_t CGImageGetHeight(CGImageRef image);

// Screen Recording: the preflight never prompts; the request records a prompt when
// access is not granted (the desktop decides whether the prompt grants it) and answers
// whether access is granted afterwards.
bool CGPreflightScreenCaptureAccess(void);
bool CGRequestScreenCaptureAccess(void);

#ifdef __cplusplus
}
#endif

#endif
