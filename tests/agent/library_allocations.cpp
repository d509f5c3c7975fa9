#include "agent/library_allocations.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

#include "agent/failing_new.h"
#include "selfupdate/crypto.h"

namespace vorlane::agent::testing {
namespace {

void* tryMalloc(std::size_t size) { return allocationFailsNow() ? nullptr : std::malloc(size); }

// realloc(p, 0) frees p in libcurl's contract; a failure leaves p as it was.
void* tryRealloc(void* p, std::size_t size) {
  if (p != nullptr && size == 0) {
    std::free(p);
    return nullptr;
  }
  return allocationFailsNow() ? nullptr : std::realloc(p, size);
}

void plainFree(void* p) { std::free(p); }

void* curlCalloc(std::size_t count, std::size_t size) {
  if (allocationFailsNow()) return nullptr;
  return std::calloc(count, size);
}
char* curlStrdup(const char* s) {
  const std::size_t size = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(tryMalloc(size));
  if (copy != nullptr) std::memcpy(copy, s, size);
  return copy;
}

}  // namespace

bool routeCryptoAllocations() {
  return selfupdate::watchCryptoAllocations({tryMalloc, tryRealloc});
}

bool routeCurlAllocations() {
  return curl_global_init_mem(CURL_GLOBAL_DEFAULT, tryMalloc, plainFree, tryRealloc, curlStrdup,
                              curlCalloc) == CURLE_OK;
}

}  // namespace vorlane::agent::testing
