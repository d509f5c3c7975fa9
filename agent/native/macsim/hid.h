// Our own declarations of the IOKit user-space HID device calls the bridge uses, and of
// mach_absolute_time, over the simulated desktop (non-Apple builds only).
//  - IOHIDUserDeviceCreateWithProperties records a device with its properties (the
//    "ReportDescriptor" data is required; NULL without it, or when the simulation fails
//    the call or an allocation). The device is a CF object, released with CFRelease.
//  - Each report is checked against the input-report length that its device's
//    descriptor declares: kIOReturnBadArgument when the length differs, and logged with
//    its verdict either way.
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

typedef struct VorlSimIOHIDUserDevice* IOHIDUserDeviceRef;
CFTypeID IOHIDUserDeviceGetTypeID(void);
IOHIDUserDeviceRef IOHIDUserDeviceCreateWithProperties(CFAllocatorRef allocator,
                                                       CFDictionaryRef properties,
                                                       IOOptionBits options);
void IOHIDUserDeviceActivate(IOHIDUserDeviceRef device);
IOReturn IOHIDUserDeviceHandleReportWithTimeStamp(IOHIDUserDeviceRef device, uint64_t timestamp,
                                                  const uint8_t* report, CFIndex reportLength);

uint64_t mach_absolute_time(void);

#ifdef __cplusplus
}
#endif

#endif
