/*
 * Implements the switches declared in failing_new.h with process-wide atomics plus a per-thread
 * opt-in flag. Every replaced operator new and delete form goes through allocate() and release().
 * allocate() first asks failsNow(), then calls malloc. The countdown is shared, so with several
 * opted-in threads the n-th allocation is counted across all of them.
 */
#include "failing_new.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace vorlane::agent::testing {
namespace {

// Allocations left before the chosen failure; 0 means disarmed.
std::atomic<int> countdown{0};
std::atomic<bool> sticky{false};     // the chosen failure is the first of all that follow
std::atomic<bool> exhausted{false};  // a sticky failure was reached
// Thread-local, so threads that never opt in, the test framework's included, are never failed even
// while a failure is armed.
thread_local bool optedIn = false;
std::atomic<std::ptrdiff_t> held{0};

}  // namespace

void allowAllocationFailures(bool allow) { optedIn = allow; }

// The countdown is cleared before the flags are reset and armed only afterwards, so no allocation
// can fire on the new count while the old sticky state still holds.
void failAllocation(int n) {
  countdown.store(0);
  exhausted.store(false);
  sticky.store(false);
  countdown.store(n);
}

// Sticky is set before the countdown is armed, so the failure it reaches always marks memory as
// exhausted.
void exhaustMemoryFrom(int n) {
  failAllocation(0);
  sticky.store(true);
  countdown.store(n);
}

bool allocationFailurePending() { return countdown.load() > 0; }

std::ptrdiff_t heldBytes() { return held.load(); }

}  // namespace vorlane::agent::testing

// The whole unaligned family is replaced, on malloc and free, so that whatever form
// allocates and whatever form frees, sanitizer builds see matching pairs.
namespace {

// With failAllocation(2), the first call's fetch_sub returns 2 and the allocation succeeds. The
// second returns 1, so that allocation fails and the count is left at 0. Once exhausted, every
// call fails until failAllocation() clears the flag.
bool failsNow() noexcept {
  using namespace vorlane::agent::testing;
  if (!optedIn) return false;
  if (exhausted.load()) return true;
  if (countdown.load() > 0 && countdown.fetch_sub(1) == 1) {
    if (sticky.load()) exhausted.store(true);
    return true;
  }
  return false;
}

}  // namespace

bool vorlane::agent::testing::allocationFailsNow() noexcept { return failsNow(); }

namespace {

void* allocate(std::size_t size) noexcept {
  if (failsNow()) return nullptr;
  // malloc(0) may return null, which would look like a failure, so a zero-size request asks for
  // one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  // The usable size is counted rather than the requested size, so release() subtracts exactly what
  // was added for the same block.
  if (p) vorlane::agent::testing::held += static_cast<std::ptrdiff_t>(malloc_usable_size(p));
  return p;
}

void release(void* p) noexcept {
  if (p) vorlane::agent::testing::held -= static_cast<std::ptrdiff_t>(malloc_usable_size(p));
  std::free(p);
}

void* allocateOrThrow(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
