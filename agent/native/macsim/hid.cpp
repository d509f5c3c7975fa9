// Virtual HID user devices of the simulation: creation from properties, the dispatch
// queue, activation and cancellation, and reports checked against the descriptor's
// input-report length.
#include "native/macsim/hid.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "native/macsim/object.h"
#include "native/macsim/state.h"

// Stands behind dispatch_queue_t; `serial` is true only when dispatch_queue_create got a null
// attribute, which is what DISPATCH_QUEUE_SERIAL is.
struct VorlSimDispatchQueue final {
  std::string label;
  bool serial = true;
};

// Lifetime state of one virtual device; the flags below are mirrored into the State record whose
// serial matches, so the log side can inspect the life cycle without the object.
struct VorlSimIOHIDUserDevice final : vorlane::sim::Object {
  explicit VorlSimIOHIDUserDevice(int serial)
      : Object(vorlane::sim::kHidUserDeviceTypeId), serial(serial) {}
  // Runs on the last release: it marks the matching records released, logs a cancel whose handler
  // has not yet run, and takes the crash verdict inside the state's lock, then crashes only after
  // withState has returned.
  ~VorlSimIOHIDUserDevice() override {
    bool leftActive = vorlane::sim::withState([this](vorlane::sim::State& s) {
      for (auto& d : s.devices) {
        if (d.serial == serial) {
          d.released = true;
        }
      }
      if (cancelled && !cancelHandlerRan) {
        vorlane::sim::recordError(s, "CFRelease",
                                  "IOHIDUserDevice released after IOHIDUserDeviceCancel but "
                                  "before its cancel handler ran");
      }
      return activated && !cancelled;
    });
    if (leftActive) {
      vorlane::sim::crash("CFRelease",
                          "last release of an activated IOHIDUserDevice that was not cancelled "
                          "(IOHIDUserDeviceCancel must come first)");
    }
  }
  // Matches HidDevice::serial; it is set to its final value at the end of
  // IOHIDUserDeviceCreateWithProperties.
  int serial;
  // The life cycle, changed under the state's lock and copied into the device's record.
  bool queueSet = false;
  bool activated = false;
  bool cancelled = false;
  // Set only by vorl_sim_hid_set_cancel_handler, and only before activation; IOHIDUserDeviceCancel
  // calls it with cancelContext.
  vorl_sim_cancel_handler_t cancelHandler = nullptr;
  void* cancelContext = nullptr;
  // Set inside the same locked step as `cancelled`, before the handler actually runs outside the
  // lock.
  bool cancelHandlerRan = false;
};

namespace vorlane::sim {

// Adds up the bits of every Input main item (0x80) as the current Report Size (0x74) times Report
// Count (0x94), rounds up to bytes, and adds one byte if any Report ID (0x84) appears. Size and
// count persist across items, as HID globals do. For example, size 8 and count 6 give 48 bits, so
// 6 bytes, or 7 with a report ID.
size_t inputReportLength(const std::vector<uint8_t>& descriptor) {
  uint64_t reportSize = 0;
  uint64_t reportCount = 0;
  uint64_t bits = 0;
  bool reportId = false;
  size_t i = 0;
  while (i < descriptor.size()) {
    uint8_t prefix = descriptor[i];
    // A long item's byte after the prefix is its data length; the item spans that many bytes plus
    // the prefix, the length byte and the tag byte.
    if (prefix == 0xFE) {  // long item: size in the next byte
      if (i + 1 >= descriptor.size()) {
        break;
      }
      i += 3 + descriptor[i + 1];
      continue;
    }
    // The low two bits of a short item's prefix code 0, 1, 2 or 4 data bytes; the value 3 means 4.
    size_t size = prefix & 3;
    if (size == 3) {
      size = 4;
    }
    uint64_t data = 0;
    // Data is little-endian, and bytes past the end of the descriptor are read as zero.
    for (size_t k = 0; k < size && i + 1 + k < descriptor.size(); ++k) {
      data |= uint64_t(descriptor[i + 1 + k]) << (8 * k);
    }
    switch (prefix & 0xFC) {
      case 0x74:
        reportSize = data;
        break;
      case 0x94:
        reportCount = data;
        break;
      case 0x84:
        reportId = true;
        break;
      case 0x80:
        bits += reportSize * reportCount;
        break;
      default:
        break;
    }
    i += 1 + size;
  }
  return size_t((bits + 7) / 8) + (reportId ? 1 : 0);
}

namespace {

// Gives nullopt when the key is absent, holds something other than a CFNumber, or CFNumberGetValue
// cannot produce an SInt64.
std::optional<int64_t> numberProperty(CFDictionaryRef properties, const char* key) {
  CFTypeRef v = CFDictionaryGetValue(properties, VorlSimCFSTR(key));
  int64_t n = 0;
  if (v == nullptr || CFGetTypeID(v) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n)) {
    return std::nullopt;
  }
  return n;
}

std::optional<std::string> stringProperty(CFDictionaryRef properties, const char* key) {
  CFTypeRef v = CFDictionaryGetValue(properties, VorlSimCFSTR(key));
  if (v == nullptr || CFGetTypeID(v) != CFStringGetTypeID()) {
    return std::nullopt;
  }
  auto s = static_cast<CFStringRef>(v);
  // The maximum UTF-8 size plus one for the terminator; after the copy, the string is cut back at
  // the first NUL.
  std::string out(
      size_t(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8)) + 1,
      '\0');
  InternalScope internal;
  if (!CFStringGetCString(s, out.data(), CFIndex(out.size()), kCFStringEncodingUTF8)) {
    return std::nullopt;
  }
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// The keys of the property dictionary in the order the caller set them.
std::vector<std::string> propertyKeys(CFDictionaryRef properties) {
  // A key that is not a CFString, or that fails to convert, becomes an empty name, so names stay
  // aligned with the dictionary's key positions.
  std::vector<const void*> keys(size_t(CFDictionaryGetCount(properties)));
  CFDictionaryGetKeysAndValues(properties, keys.data(), nullptr);
  std::vector<std::string> names;
  InternalScope internal;
  for (const void* key : keys) {
    std::string name;
    if (key != nullptr && CFGetTypeID(key) == CFStringGetTypeID()) {
      auto s = static_cast<CFStringRef>(key);
      name.assign(
          size_t(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8)) +
              1,
          '\0');
      if (!CFStringGetCString(s, name.data(), CFIndex(name.size()), kCFStringEncodingUTF8)) {
        name.clear();
      }
      name.resize(std::char_traits<char>::length(name.c_str()));
    }
    names.push_back(std::move(name));
  }
  return names;
}

// Lowercase, two digits per byte: {0x05, 0x01} gives "0501".
std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The device is an absolute pointer (the generic-desktop mouse usage and the 6-byte
// report of buttons, X, Y and wheel): a report moves the cursor, as hardware would.
bool isAbsoluteMouse(const HidDevice& d) {
  return d.descriptor.size() >= 4 && d.descriptor[0] == 0x05 && d.descriptor[1] == 0x01 &&
         d.descriptor[2] == 0x09 && d.descriptor[3] == 0x02 && d.reportLength == 6;
}

// Only called for an accepted 6-byte report, so indices 1 to 4 exist. X and Y are little-endian
// 16-bit values scaled by 32767 over the first display's bounds. With a width of 1920 at origin 0,
// X = 32767 gives 1920, which is clamped to 1919, and X = 0 gives 0.
void moveCursorByReport(State& s, const std::vector<uint8_t>& report) {
  if (s.desktop.displays.empty()) {
    return;
  }
  const Rect& main = s.desktop.displays[0].bounds;
  double x = double(report[1] | (report[2] << 8)) / 32767.0;
  double y = double(report[3] | (report[4] << 8)) / 32767.0;
  // The top of the axis maps to the far edge, one point past the display; the window
  // server keeps the pointer on its last point, as it does for posted moves.
  auto onDisplay = [](double origin, double extent, double at) {
    return std::clamp(origin + at * extent, origin, origin + std::max(extent - 1, 0.0));
  };
  s.desktop.cursor = Point{onDisplay(main.x, main.width, x), onDisplay(main.y, main.height, y)};
}

// Queues made by dispatch_queue_create; never destroyed, like the queues themselves.
struct Queues {
  std::mutex mu;
  std::set<const VorlSimDispatchQueue*> live;
};
Queues& queues() {
  // Allocated and never freed, so the registry stays usable even while static objects are being
  // destroyed at exit.
  static Queues* q = new Queues();
  return *q;
}

// Membership is by address, so any pointer that dispatch_queue_create did not return is rejected.
bool isQueue(dispatch_queue_t queue) {
  Queues& q = queues();
  std::lock_guard lock(q.mu);
  return q.live.contains(queue);
}

// Copies a device's life cycle into its record (gone after a reset). With the state's
// lock held.
void syncRecord(State& s, const VorlSimIOHIDUserDevice& d) {
  // After a reset no record matches, and the copy does nothing.
  for (auto& record : s.devices) {
    if (record.serial == d.serial) {
      record.queueSet = d.queueSet;
      record.activated = d.activated;
      record.cancelled = d.cancelled;
      record.cancelHandlerSet = d.cancelHandler != nullptr;
      record.cancelHandlerRan = d.cancelHandlerRan;
    }
  }
}

// One step of a device's life cycle: `step` changes the device under the state lock and
// returns why the step is not allowed, or null. A refused step stops the process, as the
// platform does.
template <typename Step>
void lifeCycleStep(IOHIDUserDeviceRef device, const char* call, Step step) {
  // The device is checked before the lock is taken. The record is synced only when the step is
  // allowed, and the crash happens after withState returns.
  auto& d = lookupAs<VorlSimIOHIDUserDevice>(device, call);
  const char* fault = withState([&](State& s) -> const char* {
    const char* refused = step(d);
    if (refused == nullptr) syncRecord(s, d);
    return refused;
  });
  if (fault != nullptr) {
    crash(call, fault);
  }
}

}  // namespace
}  // namespace vorlane::sim

extern "C" {

CFTypeID IOHIDUserDeviceGetTypeID(void) { return vorlane::sim::kHidUserDeviceTypeId; }

IOHIDUserDeviceRef IOHIDUserDeviceCreateWithProperties(CFAllocatorRef, CFDictionaryRef properties,
                                                       IOOptionBits) {
  using namespace vorlane::sim;
  // Checked in order: a missing dictionary, an injected failure, the entitlement, then the
  // descriptor, which must be CFData.
  if (properties == nullptr || callFails("IOHIDUserDeviceCreateWithProperties")) {
    return nullptr;
  }
  // Without the entitlement the system refuses to make the device.
  if (!withState([](State& s) { return s.desktop.hidEntitlement; })) {
    return nullptr;
  }
  CFTypeRef descriptor = CFDictionaryGetValue(properties, VorlSimCFSTR(kIOHIDReportDescriptorKey));
  if (descriptor == nullptr || CFGetTypeID(descriptor) != CFDataGetTypeID()) {
    return nullptr;
  }
  HidDevice record;
  auto data = static_cast<CFDataRef>(descriptor);
  record.descriptor.assign(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
  record.reportLength = inputReportLength(record.descriptor);
  record.vendorId = numberProperty(properties, kIOHIDVendorIDKey);
  record.productId = numberProperty(properties, kIOHIDProductIDKey);
  record.versionNumber = numberProperty(properties, kIOHIDVersionNumberKey);
  record.manufacturer = stringProperty(properties, kIOHIDManufacturerKey);
  record.product = stringProperty(properties, kIOHIDProductKey);
  record.propertyKeys = propertyKeys(properties);
  // A provisional serial for construction only; it is taken again below.
  record.serial = withState([](State& s) { return int(s.devices.size()) + 1; });
  auto* device = create<VorlSimIOHIDUserDevice>(record.serial);
  if (device == nullptr) {
    return nullptr;
  }
  withState([&record](State& s) {
    // Taken again in the same locked step as push_back, so two creations racing between the two
    // withState calls still get distinct serials equal to their record's position plus one.
    record.serial = int(s.devices.size()) + 1;
    s.devices.push_back(record);
    nlohmann::ordered_json line = {{"kind", "hid_device"},
                                   {"device", record.serial},
                                   {"descriptor", hex(record.descriptor)},
                                   {"report_length", record.reportLength}};
    // Properties that are absent or of the wrong type are left out of the log line, not logged as
    // null.
    if (record.vendorId) line["vendor_id"] = *record.vendorId;
    if (record.productId) line["product_id"] = *record.productId;
    if (record.versionNumber) line["version_number"] = *record.versionNumber;
    if (record.manufacturer) line["manufacturer"] = *record.manufacturer;
    if (record.product) line["product"] = *record.product;
    appendLogLine(s, line);
  });
  // Brings the object up to the serial actually recorded, which may differ from the provisional
  // one.
  device->serial = record.serial;
  return device;
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
  // The label is copied, and a null label becomes an empty string.
  auto* queue = new VorlSimDispatchQueue{label != nullptr ? label : "", attr == nullptr};
  vorlane::sim::Queues& q = vorlane::sim::queues();
  std::lock_guard lock(q.mu);
  q.live.insert(queue);
  return queue;
}

void IOHIDUserDeviceSetDispatchQueue(IOHIDUserDeviceRef device, dispatch_queue_t queue) {
  const char* call = "IOHIDUserDeviceSetDispatchQueue";
  if (queue == nullptr || !vorlane::sim::isQueue(queue)) {
    (void)vorlane::sim::lookupAs<VorlSimIOHIDUserDevice>(device, call);
    vorlane::sim::crash(call, "not a dispatch queue");
  }
  vorlane::sim::lifeCycleStep(device, call, [](VorlSimIOHIDUserDevice& d) -> const char* {
    if (d.activated || d.cancelled) return "the device is already activated or cancelled";
    d.queueSet = true;
    return nullptr;
  });
}

void IOHIDUserDeviceActivate(IOHIDUserDeviceRef device) {
  vorlane::sim::lifeCycleStep(
      device, "IOHIDUserDeviceActivate", [](VorlSimIOHIDUserDevice& d) -> const char* {
        // A cancelled device was activated before; activating it again has no effect.
        if (d.activated) return nullptr;
        if (!d.queueSet) {
          return "no dispatch queue set (IOHIDUserDeviceSetDispatchQueue must come first)";
        }
        d.activated = true;
        return nullptr;
      });
}

void IOHIDUserDeviceCancel(IOHIDUserDeviceRef device) {
  vorl_sim_cancel_handler_t handler = nullptr;
  void* context = nullptr;
  vorlane::sim::lifeCycleStep(device, "IOHIDUserDeviceCancel",
                              [&](VorlSimIOHIDUserDevice& d) -> const char* {
                                // Checked before `cancelled`: a device is only ever cancelled
                                // after activation, so this also catches cancelling one that never
                                // started.
                                if (!d.activated) return "the device is not activated";
                                // A second cancel has no effect.
                                if (d.cancelled) return nullptr;
                                d.cancelled = true;
                                if (d.cancelHandler != nullptr) {
                                  handler = d.cancelHandler;
                                  context = d.cancelContext;
                                  d.cancelHandlerRan = true;
                                }
                                return nullptr;
                              });
  // Outside the state's lock: the handler may release the device.
  if (handler != nullptr) handler(context);
}

void vorl_sim_hid_set_cancel_handler(IOHIDUserDeviceRef device, void* context,
                                     vorl_sim_cancel_handler_t handler) {
  vorlane::sim::lifeCycleStep(device, "IOHIDUserDeviceSetCancelHandler",
                              [&](VorlSimIOHIDUserDevice& d) -> const char* {
                                // The checks run in this order: a null handler first, then the
                                // life-cycle state, then a second handler.
                                if (handler == nullptr) return "no handler";
                                if (d.activated || d.cancelled) {
                                  return "the device is already activated or cancelled";
                                }
                                if (d.cancelHandler != nullptr) return "a handler is already set";
                                d.cancelHandler = handler;
                                d.cancelContext = context;
                                return nullptr;
                              });
}

IOReturn IOHIDUserDeviceHandleReportWithTimeStamp(IOHIDUserDeviceRef device, uint64_t timestamp,
                                                  const uint8_t* report, CFIndex reportLength) {
  using namespace vorlane::sim;
  // Invalid arguments are rejected before the injected failure is consulted, and an injected
  // failure takes precedence over every check below. A zero-length report with a non-null pointer
  // is allowed and only fails the length check.
  auto& d = lookupAs<VorlSimIOHIDUserDevice>(device, "IOHIDUserDeviceHandleReportWithTimeStamp");
  if (report == nullptr || reportLength < 0) {
    return kIOReturnBadArgument;
  }
  bool failed = callFails("IOHIDUserDeviceHandleReportWithTimeStamp");
  HidReport r{d.serial, timestamp, std::vector<uint8_t>(report, report + reportLength), false};
  return withState([&](State& s) {
    IOReturn result = kIOReturnSuccess;
    const HidDevice* record = nullptr;
    // The last record with this serial wins; after a reset there is none, and the report is
    // refused as not permitted.
    for (const auto& candidate : s.devices) {
      if (candidate.serial == d.serial) {
        record = &candidate;
      }
    }
    if (failed) {
      result = kIOReturnError;
    } else if (record == nullptr) {
      result = kIOReturnNotPermitted;
    } else if (r.bytes.size() != record->reportLength) {
      result = kIOReturnBadArgument;
    }
    r.accepted = result == kIOReturnSuccess;
    if (r.accepted && isAbsoluteMouse(*record)) {
      moveCursorByReport(s, r.bytes);
    }
    // Rejected reports are remembered and logged too, with accepted false.
    s.remember(s.reports, r);
    nlohmann::ordered_json line = {{"kind", "hid_report"},
                                   {"device", r.deviceSerial},
                                   {"timestamp", r.timestamp},
                                   {"bytes", hex(r.bytes)},
                                   {"accepted", r.accepted}};
    if (record != nullptr && record->productId) {
      line["product_id"] = *record->productId;
    }
    appendLogLine(s, line);
    return result;
  });
}

uint64_t mach_absolute_time(void) {
  // steady_clock's epoch is unspecified, so only differences between two readings carry meaning.
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

}  // extern "C"
