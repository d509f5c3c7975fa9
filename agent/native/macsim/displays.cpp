// Geometry, displays, the window list and the Screen Recording permission of the
// simulated CoreGraphics.
#include <cmath>
#include <limits>

#include "native/macsim/coregraphics.h"
#include "native/macsim/object.h"
#include "native/macsim/state.h"

namespace {

using vorlane::sim::InternalScope;
using vorlane::sim::State;
using vorlane::sim::withState;

// Linear search by id that returns the first match. It returns nullptr for an unknown id, which
// callers turn into zero answers.
const vorlane::sim::Display* findDisplay(const State& s, CGDirectDisplayID id) {
  for (const auto& d : s.desktop.displays) {
    if (d.id == id) {
      return &d;
    }
  }
  return nullptr;
}

// A missing key or a value that is not a CFNumber fails. Any CFNumber is read as a double.
bool readNumber(CFDictionaryRef dict, const char* key, CGFloat& out) {
  CFTypeRef value = CFDictionaryGetValue(dict, VorlSimCFSTR(key));
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) {
    return false;
  }
  double d = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberDoubleType, &d);
  out = d;
  return true;
}

void putNumber(CFMutableDictionaryRef dict, CFStringRef key, int64_t value) {
  // The dictionary retains the number through the CFType callbacks, so the local reference is
  // released right after it is stored.
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &value);
  CFDictionarySetValue(dict, key, n);
  CFRelease(n);
}

void putString(CFMutableDictionaryRef dict, CFStringRef key, const std::string& value) {
  CFStringRef s = CFStringCreateWithCString(nullptr, value.c_str(), kCFStringEncodingUTF8);
  if (s == nullptr) {
    // If the string cannot be created, an empty string is stored instead, so the key is still
    // present.
    s = CFStringCreateWithCString(nullptr, "", kCFStringEncodingUTF8);
  }
  CFDictionarySetValue(dict, key, s);
  CFRelease(s);
}

// Without Screen Recording the window server leaves out the names of other processes'
// windows, which every simulated window is.
CFDictionaryRef windowDictionary(const vorlane::sim::Window& w, bool withName) {
  // Only fields the desktop description gave become keys, so callers must treat every key as
  // optional.
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks);
  if (w.number) putNumber(d, kCGWindowNumber, *w.number);
  if (w.ownerPid) putNumber(d, kCGWindowOwnerPID, *w.ownerPid);
  if (w.layer) putNumber(d, kCGWindowLayer, *w.layer);
  if (w.ownerName) putString(d, kCGWindowOwnerName, *w.ownerName);
  if (w.name && withName) putString(d, kCGWindowName, *w.name);
  if (w.bounds) {
    CFDictionaryRef b = CGRectCreateDictionaryRepresentation(
        CGRectMake(w.bounds->x, w.bounds->y, w.bounds->width, w.bounds->height));
    CFDictionarySetValue(d, kCGWindowBounds, b);
    CFRelease(b);
  }
  if (w.onScreen) {
    CFDictionarySetValue(d, kCGWindowIsOnscreen, *w.onScreen ? kCFBooleanTrue : kCFBooleanFalse);
  }
  return d;
}

}  // namespace

extern "C" {

const CGPoint CGPointZero = {0, 0};
const CGRect CGRectZero = {{0, 0}, {0, 0}};
const CGRect CGRectNull = {
    {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()}, {0, 0}};

const CFStringRef kCGWindowNumber = VorlSimCFSTR("kCGWindowNumber");
const CFStringRef kCGWindowLayer = VorlSimCFSTR("kCGWindowLayer");
const CFStringRef kCGWindowBounds = VorlSimCFSTR("kCGWindowBounds");
const CFStringRef kCGWindowOwnerPID = VorlSimCFSTR("kCGWindowOwnerPID");
const CFStringRef kCGWindowOwnerName = VorlSimCFSTR("kCGWindowOwnerName");
const CFStringRef kCGWindowName = VorlSimCFSTR("kCGWindowName");
const CFStringRef kCGWindowIsOnscreen = VorlSimCFSTR("kCGWindowIsOnscreen");

bool CGRectIsNull(CGRect rect) { return std::isinf(rect.origin.x) || std::isinf(rect.origin.y); }

bool CGRectIsEmpty(CGRect rect) {
  // A size counts as empty only when exactly zero, so a NaN or negative width or height does not
  // make the rect empty.
  return CGRectIsNull(rect) || !(rect.size.width != 0) || !(rect.size.height != 0);
}

bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dict, CGRect* rect) {
  // An injected failure or a non-dictionary argument returns false with *rect untouched.
  if (dict == nullptr || rect == nullptr ||
      vorlane::sim::callFails("CGRectMakeWithDictionaryRepresentation") ||
      CFGetTypeID(dict) != CFDictionaryGetTypeID()) {
    return false;
  }
  // Reading into a local means a failure on a later key leaves *rect unchanged.
  CGRect r;
  if (!readNumber(dict, "X", r.origin.x) || !readNumber(dict, "Y", r.origin.y) ||
      !readNumber(dict, "Width", r.size.width) || !readNumber(dict, "Height", r.size.height)) {
    return false;
  }
  *rect = r;
  return true;
}

// Stores double-valued numbers under X, Y, Width and Height, the same keys readNumber looks up. A
// number that cannot be created is simply left out.
CFDictionaryRef CGRectCreateDictionaryRepresentation(CGRect rect) {
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 4, &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks);
  if (d == nullptr) {
    return nullptr;
  }
  const std::pair<const char*, double> fields[] = {{"X", rect.origin.x},
                                                   {"Y", rect.origin.y},
                                                   {"Width", rect.size.width},
                                                   {"Height", rect.size.height}};
  for (const auto& [key, value] : fields) {
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberDoubleType, &value);
    if (n != nullptr) {
      CFDictionarySetValue(d, VorlSimCFSTR(key), n);
      CFRelease(n);
    }
  }
  return d;
}

CGError CGGetActiveDisplayList(uint32_t maxDisplays, CGDirectDisplayID* activeDisplays,
                               uint32_t* displayCount) {
  // An injected failure still reports a count of zero when a count pointer is given.
  if (vorlane::sim::callFails("CGGetActiveDisplayList")) {
    if (displayCount != nullptr) {
      *displayCount = 0;
    }
    return kCGErrorFailure;
  }
  if (displayCount == nullptr) {
    return kCGErrorIllegalArgument;
  }
  // With a NULL array only the total is reported. Otherwise min(total, maxDisplays) ids are copied
  // in list order: three displays with maxDisplays 2 write the first two ids and a count of 2.
  return withState([&](State& s) {
    uint32_t total = static_cast<uint32_t>(s.desktop.displays.size());
    if (activeDisplays == nullptr) {
      *displayCount = total;
      return kCGErrorSuccess;
    }
    uint32_t n = total < maxDisplays ? total : maxDisplays;
    for (uint32_t i = 0; i < n; ++i) {
      activeDisplays[i] = s.desktop.displays[i].id;
    }
    *displayCount = n;
    return kCGErrorSuccess;
  });
}

CGDirectDisplayID CGMainDisplayID(void) {
  return withState([](State& s) {
    // The main display is always the first in the list.
    return s.desktop.displays.empty() ? CGDirectDisplayID{0} : s.desktop.displays[0].id;
  });
}

CGRect CGDisplayBounds(CGDirectDisplayID display) {
  return withState([display](State& s) {
    const auto* d = findDisplay(s, display);
    return d == nullptr ? CGRectZero
                        : CGRectMake(d->bounds.x, d->bounds.y, d->bounds.width, d->bounds.height);
  });
}

// The display mode's size, as the window server answers it: for a scaled (HiDPI) mode that
// is the mode's size in points, not the backing store's pixels, which only captured images
// show.
size_t CGDisplayPixelsWide(CGDirectDisplayID display) {
  return withState([display](State& s) {
    const auto* d = findDisplay(s, display);
    // This is the width in points, rounded: a 1440-point display at scale 2 answers 1440, not
    // 2880.
    return d == nullptr ? size_t{0} : static_cast<size_t>(std::llround(d->bounds.width));
  });
}

size_t CGDisplayPixelsHigh(CGDirectDisplayID display) {
  return withState([display](State& s) {
    const auto* d = findDisplay(s, display);
    return d == nullptr ? size_t{0} : static_cast<size_t>(std::llround(d->bounds.height));
  });
}

CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID) {
  if (vorlane::sim::callFails("CGWindowListCopyWindowInfo") || vorlane::sim::allocationFails()) {
    return nullptr;
  }
  bool withNames = true;
  // The window list and the permission flag are copied together under the state, and the CF
  // objects are built from that snapshot afterwards.
  std::vector<vorlane::sim::Window> windows = withState([&withNames](State& s) {
    withNames = s.desktop.screenRecordingGranted;
    return s.desktop.windows;
  });
  InternalScope internal;
  CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (const auto& w : windows) {
    // A window without on_screen counts as off-screen for this filter.
    if ((option & kCGWindowListOptionOnScreenOnly) && !w.onScreen.value_or(false)) {
      continue;
    }
    // A window without a layer counts as layer 0 and is kept.
    if ((option & kCGWindowListExcludeDesktopElements) && w.layer.value_or(0) < 0) {
      continue;
    }
    CFDictionaryRef d = windowDictionary(w, withNames);
    // The array retains the dictionary, so the local reference is released.
    CFArrayAppendValue(list, d);
    CFRelease(d);
  }
  return list;
}

bool CGPreflightScreenCaptureAccess(void) {
  return withState([](State& s) { return s.desktop.screenRecordingGranted; });
}

bool CGRequestScreenCaptureAccess(void) {
  return withState([](State& s) {
    // When access is already granted, no prompt is recorded.
    if (!s.desktop.screenRecordingGranted) {
      return showPrompt(s, "screen_recording", s.desktop.screenRecordingGranted,
                        s.desktop.screenRecordingPromptGrants);
    }
    return s.desktop.screenRecordingGranted;
  });
}

}  // extern "C"
