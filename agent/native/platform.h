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

// Gives the device's one reference to its cancel handler, which releases it once
// IOHIDUserDeviceCancel has run its course. Call before IOHIDUserDeviceActivate.
static inline void vorl_hid_release_on_cancel(IOHIDUserDeviceRef device) {
  IOHIDUserDeviceSetCancelHandler(device, ^{
    CFRelease(device);
  });
}
#else
#include "native/macsim/macsim.h"

// Zeroed memory that the bridge hands out and that is released with free(); here the
// simulation may fail it on request.
static inline void* vorl_native_calloc(size_t count, size_t size) {
  return vorl_sim_calloc(count, size);
}

static inline void vorl_hid_release_device(void* device) { CFRelease(device); }

// Gives the device's one reference to its cancel handler, which releases it once
// IOHIDUserDeviceCancel has run its course. Call before IOHIDUserDeviceActivate.
static inline void vorl_hid_release_on_cancel(IOHIDUserDeviceRef device) {
  vorl_sim_hid_set_cancel_handler(device, device, vorl_hid_release_device);
}
#endif

#endif
