#include "native/cf_string.h"

#include <cstdlib>

namespace vorlane::native {

char* copy_cfstring_utf8(CFStringRef value) {
  if (value == nullptr) {
    return static_cast<char*>(vorl_native_calloc(1, 1));
  }
  CFIndex most = CFStringGetMaximumSizeForEncoding(CFStringGetLength(value), kCFStringEncodingUTF8);
  if (most < 0) {
    most = 0;
  }
  const size_t capacity = static_cast<size_t>(most) + 1;
  auto* text = static_cast<char*>(vorl_native_calloc(capacity, 1));
  if (text == nullptr) {
    return nullptr;
  }
  if (CFStringGetCString(value, text, static_cast<CFIndex>(capacity), kCFStringEncodingUTF8)) {
    return text;
  }
  std::free(text);
  return static_cast<char*>(vorl_native_calloc(1, 1));
}

}  // namespace vorlane::native
