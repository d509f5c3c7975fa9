// Our own declarations of the CoreFoundation calls the bridge uses, over the simulated
// desktop (non-Apple builds only). Names, types and semantics follow what the bridge
// expects of the real framework:
//  - every object is reference counted; Create/Copy results belong to the caller, Get
//    results do not;
//  - CFRelease(NULL) and releasing an object that is already gone abort, as they crash
//    on a Mac; constants (CFSTR, kCFBooleanTrue, framework keys) are never freed;
//  - a Create call answers NULL when the simulation is told to fail an allocation;
//  - CFStringCreateWithCString answers NULL for bytes that are not valid in the encoding.
// Every call may be made from any thread.
#ifndef VORLANE_NATIVE_MACSIM_CF_H
#define VORLANE_NATIVE_MACSIM_CF_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef uint16_t UniChar;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;

typedef const void* CFTypeRef;
typedef const struct VorlSimCFAllocator* CFAllocatorRef;
typedef const struct VorlSimCFString* CFStringRef;
typedef const struct VorlSimCFNumber* CFNumberRef;
typedef const struct VorlSimCFBoolean* CFBooleanRef;
typedef const struct VorlSimCFData* CFDataRef;
typedef const struct VorlSimCFDictionary* CFDictionaryRef;
typedef struct VorlSimCFDictionary* CFMutableDictionaryRef;
typedef const struct VorlSimCFArray* CFArrayRef;
typedef struct VorlSimCFArray* CFMutableArrayRef;
typedef const struct VorlSimCFURL* CFURLRef;

// The default allocator is the only one the simulation knows.
#define kCFAllocatorDefault ((CFAllocatorRef)NULL)

typedef UInt32 CFStringEncoding;
enum {
  kCFStringEncodingMacRoman = 0,
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingUTF8 = 0x08000100,
};

typedef CFIndex CFNumberType;
enum {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberCharType = 7,
  kCFNumberShortType = 8,
  kCFNumberIntType = 9,
  kCFNumberLongType = 10,
  kCFNumberLongLongType = 11,
  kCFNumberFloatType = 12,
  kCFNumberDoubleType = 13,
  kCFNumberCFIndexType = 14,
  kCFNumberNSIntegerType = 15,
  kCFNumberCGFloatType = 16,
};

typedef CFIndex CFURLPathStyle;
enum { kCFURLPOSIXPathStyle = 0 };

// Collections made with the kCFType callbacks retain their keys and values and compare
// keys by value (CFEqual); with NULL callbacks they hold plain pointers.
typedef struct {
  CFIndex version;
  const void* reserved[5];
} CFDictionaryKeyCallBacks;
typedef struct {
  CFIndex version;
  const void* reserved[4];
} CFDictionaryValueCallBacks;
typedef struct {
  CFIndex version;
  const void* reserved[4];
} CFArrayCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

// Any object.
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);

// Strings (held as UTF-8; lengths count UTF-16 code units, as on the Mac).
CFTypeID CFStringGetTypeID(void);
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef str);
// kCFNotFound (-1) when the answer would overflow.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// False, with the buffer's content unspecified, when the text and its zero do not fit.
Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
// May answer NULL at any time; callers fall back to CFStringGetCString.
const char* CFStringGetCStringPtr(CFStringRef str, CFStringEncoding encoding);
enum { kCFNotFound = -1 };

// A constant string, interned for the life of the process.
CFStringRef VorlSimCFSTR(const char* cStr);
#define CFSTR(cStr) VorlSimCFSTR("" cStr "")

// Numbers: false from CFNumberGetValue when the value does not fit the asked type
// exactly (the converted value is still written).
CFTypeID CFNumberGetTypeID(void);
CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void* valuePtr);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr);

// Booleans: the two constants only.
CFTypeID CFBooleanGetTypeID(void);
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef boolean);

// Byte buffers (copied at creation).
CFTypeID CFDataGetTypeID(void);
CFDataRef CFDataCreate(CFAllocatorRef alloc, const UInt8* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef data);
const UInt8* CFDataGetBytePtr(CFDataRef data);

// Dictionaries.
CFTypeID CFDictionaryGetTypeID(void);
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value);
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
// Fills keys and values (either may be NULL), CFDictionaryGetCount entries each. The
// simulation answers in the order the keys were first set.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values);

// Arrays.
CFTypeID CFArrayGetTypeID(void);
CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
CFIndex CFArrayGetCount(CFArrayRef array);
// Aborts for an index outside 0..count-1, as the Mac does.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

// File URLs.
CFTypeID CFURLGetTypeID(void);
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef alloc, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory);
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef alloc, const UInt8* buffer,
                                                 CFIndex bufLen, Boolean isDirectory);
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer,
                                         CFIndex maxBufLen);

#ifdef __cplusplus
}
#endif

#endif
