// The allocations of the C libraries the engine calls (libcrypto, libcurl), made through the
// engine so that a failed call can be told apart: a call during which one of its
// allocations failed on the calling thread ran out of memory, whatever the library reports
// (its own codes do not always say so: libcurl answers a failed allocation in name
// resolution as "Could not resolve host", libcrypto one deep inside a fetch as an invalid
// argument). libcrypto takes the allocators through watchCryptoAllocations() (crypto.h),
// libcurl through setUpHTTPClient() (http_get.h). Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlane::selfupdate {

// Allocations of either library that failed on the calling thread so far; a call that
// fails after this rose ran out of memory.
[[nodiscard]] std::uint64_t failedLibraryAllocations() noexcept;

// The allocator behind both libraries' allocations; null members: malloc and realloc.
// Tests give one that fails on demand, before either library allocates.
struct LibraryAllocator {
  void* (*allocate)(std::size_t size) = nullptr;
  void* (*reallocate)(void* p, std::size_t size) = nullptr;
};
void setLibraryAllocator(LibraryAllocator allocator);

// The allocators handed to the libraries: malloc, realloc (a null pointer allocates, a zero
// size frees and gives null), free, calloc and strdup, counting each failure.
[[nodiscard]] void* libraryMalloc(std::size_t size) noexcept;
[[nodiscard]] void* libraryRealloc(void* p, std::size_t size) noexcept;
void libraryFree(void* p) noexcept;
[[nodiscard]] void* libraryCalloc(std::size_t count, std::size_t size) noexcept;
[[nodiscard]] char* libraryStrdup(const char* s) noexcept;

}  // namespace vorlane::selfupdate
