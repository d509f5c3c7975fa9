// The simulated macOS frameworks: one include for the bridge in non-Apple builds, taking
// the place of CoreFoundation, CoreGraphics, ImageIO, ApplicationServices, the IOKit HID
// user-device API, dlfcn and mach_time. Everything here is declared by us from what the
// bridge expects of those frameworks; the behaviour runs over one simulated desktop that
// tests steer through native/macsim/sim_control.h.
#ifndef VORLANE_NATIVE_MACSIM_MACSIM_H
#define VORLANE_NATIVE_MACSIM_MACSIM_H

#include <stddef.h>

#include "native/macsim/accessibility.h"
#include "native/macsim/cf.h"
#include "native/macsim/coregraphics.h"
#include "native/macsim/dl.h"
#include "native/macsim/events.h"
#include "native/macsim/hid.h"
#include "native/macsim/imageio.h"

#ifdef __cplusplus
extern "C" {
#endif

// calloc that the simulation can fail on request (sim::failAllocationAfter); the memory
// is released with free.
void* vorl_sim_calloc(size_t count, size_t size);

#ifdef __cplusplus
}
#endif

#endif
