// Strings, numbers, booleans, byte buffers and file URLs of the simulated CoreFoundation.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "native/macsim/cf.h"
#include "native/macsim/object.h"

using vorlane::sim::Object;

// Holds the text as UTF-8 along with its UTF-16 length, computed once at creation, so
// CFStringGetLength never rescans. Equality compares the bytes.
struct VorlSimCFString final : Object {
  explicit VorlSimCFString(std::string utf8, CFIndex utf16Length)
      : Object(vorlane::sim::kStringTypeId), utf8(std::move(utf8)), utf16Length(utf16Length) {}
  bool equals(const Object& other) const override {
    return utf8 == static_cast<const VorlSimCFString&>(other).utf8;
  }
  std::string utf8;
  CFIndex utf16Length;
};

// isFloat says whether the value lives in d or in i; the other field stays 0.
struct VorlSimCFNumber final : Object {
  VorlSimCFNumber(bool isFloat, int64_t i, double d)
      : Object(vorlane::sim::kNumberTypeId), isFloat(isFloat), i(i), d(d) {}
  bool equals(const Object& other) const override {
    const auto& o = static_cast<const VorlSimCFNumber&>(other);
    double a = isFloat ? d : double(i);
    double b = o.isFloat ? o.d : double(o.i);
    // Two integers are compared as int64, because doubles cannot hold every int64: 2^53 and 2^53+1
    // convert to the same double. Only a mixed or float pair is compared as doubles.
    return (isFloat || o.isFloat) ? a == b : i == o.i;
  }
  bool isFloat;
  int64_t i;
  double d;
};

struct VorlSimCFBoolean final : Object {
  explicit VorlSimCFBoolean(bool value) : Object(vorlane::sim::kBooleanTypeId), value(value) {}
  bool value;
};

struct VorlSimCFData final : Object {
  explicit VorlSimCFData(std::vector<UInt8> bytes)
      : Object(vorlane::sim::kDataTypeId), bytes(std::move(bytes)) {}
  bool equals(const Object& other) const override {
    return bytes == static_cast<const VorlSimCFData&>(other).bytes;
  }
  std::vector<UInt8> bytes;
};

struct VorlSimCFURL final : Object {
  explicit VorlSimCFURL(std::string path)
      : Object(vorlane::sim::kUrlTypeId), path(std::move(path)) {}
  bool equals(const Object& other) const override {
    return path == static_cast<const VorlSimCFURL&>(other).path;
  }
  std::string path;  // file-system representation
};

namespace {

using vorlane::sim::lookupAs;

// The UTF-16 length of valid UTF-8, or -1 when the bytes are not valid UTF-8 (overlong
// forms, surrogates and values above U+10FFFF included).
CFIndex utf16LengthOfUtf8(const unsigned char* s, size_t n) {
  // Worked examples: "a" gives 1 unit, C3 A9 gives cp 0xE9 and 1 unit, and F0 9F 98 80 gives cp
  // 0x1F600 and 2 units.
  CFIndex units = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++units;
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return -1;
    }
    // A sequence cut short by the end of the input is invalid.
    if (i + len > n) {
      return -1;
    }
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        return -1;
      }
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Examples: E0 80 80 decodes to 0, an overlong form. ED A0 80 decodes to 0xD800, a surrogate.
    // F4 90 80 80 decodes to 0x110000, past the last code point.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return -1;
    }
    // Code points above 0xFFFF take a surrogate pair, so they count as two units.
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

bool isAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) {
      return false;
    }
  }
  return true;
}

// Validates for the requested encoding before allocating, and returns NULL on failure. For
// example, "é" is rejected as ASCII but accepted as UTF-8 with length 1.
VorlSimCFString* makeString(std::string bytes, CFStringEncoding encoding) {
  CFIndex units;
  if (encoding == kCFStringEncodingUTF8) {
    units = utf16LengthOfUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  } else if (encoding == kCFStringEncodingASCII) {
    units = isAscii(bytes) ? CFIndex(bytes.size()) : -1;
  } else {
    units = -1;  // the simulation speaks UTF-8 and ASCII only
  }
  if (units < 0) {
    return nullptr;
  }
  return vorlane::sim::create<VorlSimCFString>(std::move(bytes), units);
}

template <class T>
bool readInteger(const VorlSimCFNumber& n, void* out) {
  T value;
  bool exact;
  if (n.isFloat) {
    // Saturate instead of converting an out-of-range double, which is undefined.
    double d = n.d;
    if (std::isnan(d)) {
      value = 0;
      exact = false;
    } else if (d <= double(std::numeric_limits<T>::min())) {
      value = std::numeric_limits<T>::min();
      exact = d == double(value);
    } else if (d >= double(std::numeric_limits<T>::max())) {
      // At or above the maximum the result is the maximum and is always reported as not exact;
      // 300.0 into int8 gives 127 and false.
      value = std::numeric_limits<T>::max();
      exact = false;
    } else {
      // Inside the range the value truncates toward zero, so 2.5 gives 2 and false.
      value = static_cast<T>(d);
      exact = double(value) == d;
    }
  } else {
    // Narrowing an integer wraps, and exactness is checked by the round trip: 300 into int8 gives
    // 44 and false.
    value = static_cast<T>(n.i);
    exact = int64_t(value) == n.i;
  }
  // Written with memcpy so that out need not be aligned for T.
  std::memcpy(out, &value, sizeof value);
  return exact;
}

template <class T>
bool readFloat(const VorlSimCFNumber& n, void* out) {
  T value = n.isFloat ? static_cast<T>(n.d) : static_cast<T>(n.i);
  std::memcpy(out, &value, sizeof value);
  // NaN counts as exact, because NaN never equals itself. An integer is exact when it survives the
  // round trip: 16777217 into float gives 16777216 and false.
  return n.isFloat ? (std::isnan(n.d) || double(value) == n.d) : int64_t(value) == n.i;
}

}  // namespace

extern "C" {

CFTypeID CFStringGetTypeID(void) { return vorlane::sim::kStringTypeId; }
CFTypeID CFNumberGetTypeID(void) { return vorlane::sim::kNumberTypeId; }
CFTypeID CFBooleanGetTypeID(void) { return vorlane::sim::kBooleanTypeId; }
CFTypeID CFDataGetTypeID(void) { return vorlane::sim::kDataTypeId; }
CFTypeID CFURLGetTypeID(void) { return vorlane::sim::kUrlTypeId; }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (cStr == nullptr || vorlane::sim::callFails("CFStringCreateWithCString")) {
    return nullptr;
  }
  return makeString(std::string(cStr), encoding);
}

CFIndex CFStringGetLength(CFStringRef str) {
  return lookupAs<VorlSimCFString>(str, "CFStringGetLength").utf16Length;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  // UTF-8 allows 3 bytes per UTF-16 unit, since a BMP character takes at most 3 bytes and a
  // surrogate pair takes 4 bytes for 2 units. Other encodings allow 1 byte per unit. The
  // terminating zero is not counted, so a length of 10 gives 30.
  CFIndex perUnit = encoding == kCFStringEncodingUTF8 ? 3 : 1;
  if (length < 0 || length > std::numeric_limits<CFIndex>::max() / perUnit) {
    return kCFNotFound;
  }
  return length * perUnit;
}

Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  const auto& s = lookupAs<VorlSimCFString>(str, "CFStringGetCString");
  // The handle is looked up before the injected failure and the buffer are checked.
  if (vorlane::sim::callFails("CFStringGetCString") || buffer == nullptr) {
    return 0;
  }
  // ASCII is served only when every byte is ASCII, so "café" asked for as ASCII returns 0. Any
  // other encoding returns 0. The bytes are copied unchanged.
  if (encoding != kCFStringEncodingUTF8 &&
      !(encoding == kCFStringEncodingASCII && isAscii(s.utf8))) {
    return 0;
  }
  // The buffer must hold the text plus its zero: "abc" needs 4, and with 3 nothing is written.
  if (bufferSize < 0 || size_t(bufferSize) < s.utf8.size() + 1) {
    return 0;
  }
  std::memcpy(buffer, s.utf8.c_str(), s.utf8.size() + 1);
  return 1;
}

const char* CFStringGetCStringPtr(CFStringRef str, CFStringEncoding) {
  (void)lookupAs<VorlSimCFString>(str, "CFStringGetCStringPtr");
  // Always NULL, even for valid strings, so callers always take the CFStringGetCString path.
  return nullptr;
}

CFStringRef VorlSimCFSTR(const char* cStr) {
  static std::mutex mu;
  // The map is allocated with new and never deleted, so it is not destroyed at exit and later
  // calls still find it. The mutex serializes callers from different threads.
  static auto* interned = new std::unordered_map<std::string, VorlSimCFString*>();
  std::string key(cStr);
  std::lock_guard lock(mu);
  auto it = interned->find(key);
  // The same text always yields the same pointer, so equal CFSTR constants are also identical.
  if (it != interned->end()) {
    return it->second;
  }
  CFIndex units = utf16LengthOfUtf8(reinterpret_cast<const unsigned char*>(key.data()), key.size());
  // Invalid UTF-8 in a constant crashes instead of returning NULL, unlike
  // CFStringCreateWithCString.
  if (units < 0) {
    vorlane::sim::crash("CFSTR", "constant string is not valid UTF-8");
  }
  auto* s = vorlane::sim::createImmortal<VorlSimCFString>(key, units);
  interned->emplace(std::move(key), s);
  return s;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
  if (valuePtr == nullptr) {
    vorlane::sim::crash("CFNumberCreate", "NULL value");
  }
  int64_t i = 0;
  double d = 0;
  bool isFloat = false;
  // Each case loads through memcpy, sized by the type of v, so valuePtr need not be aligned.
  auto load = [valuePtr](auto v) {
    std::memcpy(&v, valuePtr, sizeof v);
    return v;
  };
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      i = load(int8_t{});
      break;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      i = load(int16_t{});
      break;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      i = load(int32_t{});
      break;
    case kCFNumberSInt64Type:
    // All of these types are read as 8 bytes.
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
      i = load(int64_t{});
      break;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      // A float widens to double without loss.
      d = load(float{});
      isFloat = true;
      break;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
      d = load(double{});
      isFloat = true;
      break;
    // An unknown type returns NULL without allocating.
    default:
      return nullptr;
  }
  return vorlane::sim::create<VorlSimCFNumber>(isFloat, i, d);
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr) {
  const auto& n = lookupAs<VorlSimCFNumber>(number, "CFNumberGetValue");
  if (valuePtr == nullptr) {
    vorlane::sim::crash("CFNumberGetValue", "NULL value pointer");
  }
  // An unknown type returns 0 and writes nothing.
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return readInteger<int8_t>(n, valuePtr);
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return readInteger<int16_t>(n, valuePtr);
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return readInteger<int32_t>(n, valuePtr);
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
      return readInteger<int64_t>(n, valuePtr);
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return readFloat<float>(n, valuePtr);
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
      return readFloat<double>(n, valuePtr);
    default:
      return 0;
  }
}

// Both constants are immortal, so releasing them is not required.
const CFBooleanRef kCFBooleanTrue = vorlane::sim::createImmortal<VorlSimCFBoolean>(true);
const CFBooleanRef kCFBooleanFalse = vorlane::sim::createImmortal<VorlSimCFBoolean>(false);

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  return lookupAs<VorlSimCFBoolean>(boolean, "CFBooleanGetValue").value ? 1 : 0;
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  // NULL bytes with length 0 are allowed and give empty data.
  if (length < 0 || (bytes == nullptr && length > 0)) {
    return nullptr;
  }
  // The bytes are copied, so the caller may free its buffer right away.
  return vorlane::sim::create<VorlSimCFData>(std::vector<UInt8>(bytes, bytes + length));
}

CFIndex CFDataGetLength(CFDataRef data) {
  return CFIndex(lookupAs<VorlSimCFData>(data, "CFDataGetLength").bytes.size());
}

const UInt8* CFDataGetBytePtr(CFDataRef data) {
  // Valid only while the object lives; for empty data it may be NULL.
  return lookupAs<VorlSimCFData>(data, "CFDataGetBytePtr").bytes.data();
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean) {
  const auto& s = lookupAs<VorlSimCFString>(filePath, "CFURLCreateWithFileSystemPath");
  // Only the POSIX style is accepted, and an empty path gives NULL. isDirectory is ignored, so no
  // trailing slash is added.
  if (pathStyle != kCFURLPOSIXPathStyle || s.utf8.empty() ||
      vorlane::sim::callFails("CFURLCreateWithFileSystemPath")) {
    return nullptr;
  }
  return vorlane::sim::create<VorlSimCFURL>(s.utf8);
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer,
                                                 CFIndex bufLen, Boolean) {
  // Exactly bufLen bytes are kept, with no stop at a zero byte; a bufLen of 0 gives NULL.
  if (buffer == nullptr || bufLen <= 0 ||
      vorlane::sim::callFails("CFURLCreateFromFileSystemRepresentation")) {
    return nullptr;
  }
  return vorlane::sim::create<VorlSimCFURL>(
      std::string(reinterpret_cast<const char*>(buffer), size_t(bufLen)));
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) {
  const auto& u = lookupAs<VorlSimCFURL>(url, "CFURLGetFileSystemRepresentation");
  // The buffer must hold the path plus its zero: "/tmp" needs 5. resolveAgainstBase is ignored.
  if (buffer == nullptr || maxBufLen < 0 || size_t(maxBufLen) < u.path.size() + 1) {
    return 0;
  }
  std::memcpy(buffer, u.path.c_str(), u.path.size() + 1);
  return 1;
}

}  // extern "C"
