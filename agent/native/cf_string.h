// Conversion of platform strings into the bridge's own zero-terminated UTF-8 copies.
#ifndef VORLANE_NATIVE_CF_STRING_H
#define VORLANE_NATIVE_CF_STRING_H

#include "native/platform.h"

namespace vorlane::native {

// A new zero-terminated UTF-8 copy of value, which the caller releases with free():
// the empty string for an absent value or one that cannot be converted; nullptr only
// when memory runs out. Any thread.
[[nodiscard]] char* copy_cfstring_utf8(CFStringRef value);

}  // namespace vorlane::native

#endif
