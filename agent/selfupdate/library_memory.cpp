/*
 * Sends both libraries' allocations through one replaceable allocator and counts, per thread, each
 * one that yields null, so a caller can compare the count before and after a library call. calloc
 * and strdup are built on libraryMalloc, and freeing always goes to std::free.
 */
#include "selfupdate/library_memory.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace vorlane::selfupdate {

namespace {

// Thread-local, so a failure on another thread never marks this thread's call as out of memory.
thread_local std::uint64_t failed = 0;
LibraryAllocator allocator;  // set once, before either library allocates

void* counted(void* p) noexcept {
  if (p == nullptr) ++failed;
  return p;
}

}  // namespace

std::uint64_t failedLibraryAllocations() noexcept { return failed; }

void setLibraryAllocator(LibraryAllocator with) { allocator = with; }

void* libraryMalloc(std::size_t size) noexcept {
  if (size == 0) size = 1;  // a live pointer, as both libraries expect of their malloc
  return counted(allocator.allocate != nullptr ? allocator.allocate(size) : std::malloc(size));
}

void* libraryRealloc(void* p, std::size_t size) noexcept {
  if (p == nullptr) return libraryMalloc(size);
  if (size == 0) {
    std::free(p);
    return nullptr;
  }
  return counted(allocator.reallocate != nullptr ? allocator.reallocate(p, size)
                                                 : std::realloc(p, size));
}

void libraryFree(void* p) noexcept { std::free(p); }

void* libraryCalloc(std::size_t count, std::size_t size) noexcept {
  // Refuses a product that would overflow size_t, counted as a failure; for example, count 2^63
  // and size 4 on a 64-bit target.
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
    ++failed;
    return nullptr;
  }
  void* p = libraryMalloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

char* libraryStrdup(const char* s) noexcept {
  const std::size_t size = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(libraryMalloc(size));
  if (copy != nullptr) std::memcpy(copy, s, size);
  return copy;
}

}  // namespace vorlane::selfupdate
