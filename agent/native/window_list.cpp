// The on-screen window list as native records.
#include <cstdlib>

#include "native/cf_ref.h"
#include "native/cf_string.h"
#include "native/message_buffer.h"
#include "native/native.h"

namespace vorlane::native {
namespace {

constexpr CFIndex kMaxWindows = 10000;

// The dictionary's value for key when it has the expected type, else nullptr.
CFTypeRef valueOfType(CFDictionaryRef entry, CFStringRef key, CFTypeID type) {
  if (entry == nullptr) {
    return nullptr;
  }
  CFTypeRef value = CFDictionaryGetValue(entry, key);
  return value != nullptr && CFGetTypeID(value) == type ? value : nullptr;
}

int32_t readInt32(CFDictionaryRef entry, CFStringRef key) {
  auto number = static_cast<CFNumberRef>(valueOfType(entry, key, CFNumberGetTypeID()));
  int32_t value = 0;
  if (number == nullptr) {
    return 0;
  }
  // Window numbers above 2^31 do not fit: the value comes back cut to 32 bits with a false
  // answer, and is whole again once the caller reads it as unsigned. So the answer is not
  // a reason to drop it.
  (void)CFNumberGetValue(number, kCFNumberSInt32Type, &value);
  return value;
}

CGRect readBounds(CFDictionaryRef entry) {
  auto bounds =
      static_cast<CFDictionaryRef>(valueOfType(entry, kCGWindowBounds, CFDictionaryGetTypeID()));
  CGRect rect = CGRectZero;
  if (bounds == nullptr || !CGRectMakeWithDictionaryRepresentation(bounds, &rect)) {
    return CGRectZero;
  }
  return rect;
}

CFStringRef readString(CFDictionaryRef entry, CFStringRef key) {
  return static_cast<CFStringRef>(valueOfType(entry, key, CFStringGetTypeID()));
}

// Fills one record; false when a string copy ran out of memory (the record may then
// hold one string, which the caller releases with the rest).
bool fillRecord(CFDictionaryRef entry, vorl_window_info& record) {
  record.window_id = static_cast<uint32_t>(readInt32(entry, kCGWindowNumber));
  record.pid = readInt32(entry, kCGWindowOwnerPID);
  CGRect bounds = readBounds(entry);
  record.x = bounds.origin.x;
  record.y = bounds.origin.y;
  record.width = bounds.size.width;
  record.height = bounds.size.height;
  record.owner = copy_cfstring_utf8(readString(entry, kCGWindowOwnerName));
  record.name = copy_cfstring_utf8(readString(entry, kCGWindowName));
  return record.owner != nullptr && record.name != nullptr;
}

}  // namespace
}  // namespace vorlane::native

using vorlane::native::CFRef;
using vorlane::native::writeMessage;

extern "C" {

int copy_window_info(vorl_window_info** out, char* msgBuf, int msgBufLen) {
  *out = nullptr;
  auto list = CFRef<CFArrayRef>::adopt(CGWindowListCopyWindowInfo(
      kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements, kCGNullWindowID));
  if (!list) {
    writeMessage(msgBuf, msgBufLen, "CGWindowListCopyWindowInfo returned no result");
    return -1;
  }
  const CFIndex count = CFArrayGetCount(list.get());
  if (count < 0 || count > vorlane::native::kMaxWindows) {
    writeMessage(msgBuf, msgBufLen, "window list count is outside supported bounds");
    return -2;
  }
  auto* items = static_cast<vorl_window_info*>(
      vorl_native_calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(vorl_window_info)));
  if (items == nullptr) {
    writeMessage(msgBuf, msgBufLen, "could not allocate window list");
    return -3;
  }
  for (CFIndex i = 0; i < count; ++i) {
    CFTypeRef entry = CFArrayGetValueAtIndex(list.get(), i);
    auto dict = entry != nullptr && CFGetTypeID(entry) == CFDictionaryGetTypeID()
                    ? static_cast<CFDictionaryRef>(entry)
                    : nullptr;
    if (!vorlane::native::fillRecord(dict, items[i])) {
      free_window_info(items, static_cast<int>(i + 1));
      writeMessage(msgBuf, msgBufLen, "could not allocate window title metadata");
      return -3;
    }
  }
  *out = items;
  return static_cast<int>(count);
}

void free_window_info(vorl_window_info* items, int count) {
  if (items == nullptr) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    std::free(items[i].owner);
    std::free(items[i].name);
  }
  std::free(items);
}

}  // extern "C"
