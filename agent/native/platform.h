// The one include through which the bridge reaches the platform: the real frameworks on
// Apple, our simulated desktop (native/macsim) elsewhere. Bridge code includes nothing
// else of the platform and uses only names both sides declare, so the same source builds
// on a Mac and here.
#ifndef VORLANE_NATIVE_PLATFORM_H
#define VORLANE_NATIVE_PLATFORM_H

#include <stddef.h>
#include <stdlib.h>

#ifdef __APPLE__
#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <IOKit/hid/IOHIDKeys.h>
#include <IOKit/hidsystem/IOHIDUserDevice.h>
#include <ImageIO/ImageIO.h>
#include <dispatch/dispatch.h>
#include <dlfcn.h>
#include <mach/mach_time.h>

// Zeroed memory that the bridge hands out and that is released with free().
static inline void* vorl_native_calloc(size_t count, size_t size) { return calloc(count, size); }
#else
#include "native/macsim/macsim.h"

// Zeroed memory that the bridge hands out and that is released with free(); here the
// simulation may fail it on request.
static inline void* vorl_native_calloc(size_t count, size_t size) {
  return vorl_sim_calloc(count, size);
}
#endif

#endif
