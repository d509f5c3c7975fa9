// Our own declarations of the IOKit user-space HID device calls the bridge uses, of the
// dispatch queue they run on, and of mach_absolute_time, over the simulated desktop
// (non-Apple builds only).
//  - IOHIDUserDeviceCreateWithProperties records a device with its properties (the
//    "ReportDescriptor" data is required; NULL without it, when the desktop lacks the
//    virtual-HID entitlement, or when the simulation fails the call or an allocation).
//    The device is a CF object, released with CFRelease.
//  - Life cycle, as strict as IOKit: IOHIDUserDeviceSetDispatchQueue must come before
//    IOHIDUserDeviceActivate, and an activated device must be cancelled with
//    IOHIDUserDeviceCancel before its last release. Activating without a queue, setting
//    the queue after activation, cancelling a device that is not active, and the last
//    release of an activated device that was not cancelled stop the process, as a
//    release of NULL does. Activating a device again (cancelled or not) and cancelling
//    it again have no effect, as IOKit's header says.
//  - The cancel handler: IOKit takes a block (IOHIDUserDeviceSetCancelHandler), which g++
//    cannot write, so the simulation takes it as a function and its context
//    (vorl_sim_hid_set_cancel_handler); the bridge reaches either through platform.h. It
//    must be set before activation (after it, or a second time, stops the process). The
//    first IOHIDUserDeviceCancel runs it once, on the calling thread just before the call
//    returns (IOKit runs it later, on the device's queue: a caller may rely on neither).
//    A cancelled device may be released only once its handler has run, as the header
//    says: a last release before then is an error, logged and kept in sim::errors().
//  - Reports need no activation. Each is checked against the input-report length that
//    its device's descriptor declares: kIOReturnBadArgument when the length differs, and
//    logged with its verdict either way.
//  - dispatch_queue_create makes a queue that is only ever handed to devices here (no
//    work runs on it); queues are not CF objects and are not counted as live objects.
//  - mach_absolute_time counts nanoseconds of a monotonic clock.
// Every call may be made from any thread.
#ifndef VORLANE_NATIVE_MACSIM_HID_H
#define VORLANE_NATIVE_MACSIM_HID_H

#include "native/macsim/cf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int IOReturn;
typedef UInt32 IOOptionBits;
#define kIOReturnSuccess ((IOReturn)0)
#define kIOReturnError ((IOReturn)0xe00002bc)
#define kIOReturnNoMemory ((IOReturn)0xe00002bd)
#define kIOReturnBadArgument ((IOReturn)0xe00002c2)
#define kIOReturnNotPermitted ((IOReturn)0xe00002e2)

// Property keys, as C strings (wrap them in CFSTR).
#define kIOHIDReportDescriptorKey "ReportDescriptor"
#define kIOHIDVendorIDKey "VendorID"
#define kIOHIDProductIDKey "ProductID"
#define kIOHIDVersionNumberKey "VersionNumber"
#define kIOHIDManufacturerKey "Manufacturer"
#define kIOHIDProductKey "Product"

typedef struct VorlSimDispatchQueue* dispatch_queue_t;
typedef struct VorlSimDispatchQueueAttr* dispatch_queue_attr_t;
#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t)0)
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);

typedef struct VorlSimIOHIDUserDevice* IOHIDUserDeviceRef;
CFTypeID IOHIDUserDeviceGetTypeID(void);
IOHIDUserDeviceRef IOHIDUserDeviceCreateWithProperties(CFAllocatorRef allocator,
                                                       CFDictionaryRef properties,
                                                       IOOptionBits options);
void IOHIDUserDeviceSetDispatchQueue(IOHIDUserDeviceRef device, dispatch_queue_t queue);
void IOHIDUserDeviceActivate(IOHIDUserDeviceRef device);
void IOHIDUserDeviceCancel(IOHIDUserDeviceRef device);
typedef void (*vorl_sim_cancel_handler_t)(void* context);
void vorl_sim_hid_set_cancel_handler(IOHIDUserDeviceRef device, void* context,
                                     vorl_sim_cancel_handler_t handler);
IOReturn IOHIDUserDeviceHandleReportWithTimeStamp(IOHIDUserDeviceRef device, uint64_t timestamp,
                                                  const uint8_t* report, CFIndex reportLength);

uint64_t mach_absolute_time(void);

#ifdef __cplusplus
}
#endif

#endif
