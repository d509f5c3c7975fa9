/*
 * Hands tryMalloc and tryRealloc to the engine as the library allocator, so libcrypto and libcurl
 * allocations consult the same failure countdown as operator new. The returned bool is
 * watchCryptoAllocations()'s answer.
 */
#include "agent/library_allocations.h"

#include <cstdlib>

#include "agent/failing_new.h"
#include "selfupdate/crypto.h"
#include "selfupdate/library_memory.h"

namespace vorlane::agent::testing {
namespace {

void* tryMalloc(std::size_t size) { return allocationFailsNow() ? nullptr : std::malloc(size); }

void* tryRealloc(void* p, std::size_t size) {
  return allocationFailsNow() ? nullptr : std::realloc(p, size);
}

}  // namespace

bool routeLibraryAllocations() {
  selfupdate::setLibraryAllocator({tryMalloc, tryRealloc});
  return selfupdate::watchCryptoAllocations();
}

}  // namespace vorlane::agent::testing
