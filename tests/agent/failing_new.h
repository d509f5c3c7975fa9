// Allocation failures on demand, for code that must survive running out of memory. This
// test executable replaces the global operator new: on a thread that has opted in, the
// allocation chosen by failAllocation() throws std::bad_alloc; everywhere else, and once
// it has failed, allocation goes on as usual (or, after exhaustMemoryFrom(), keeps failing
// until disarmed). It also keeps count of the bytes held, so tests can see what a piece of
// work keeps allocated.
#pragma once

#include <cstddef>

namespace vorlane::agent::testing {

// Makes allocations on the calling thread subject to failAllocation() (false: no longer).
void allowAllocationFailures(bool allow = true);
// The `n`-th allocation from now (1: the next one) on an opted-in thread fails; 0 disarms
// (this and exhaustMemoryFrom()).
void failAllocation(int n);
// Memory running out for good: from the `n`-th allocation from now on, every allocation on
// an opted-in thread fails, freeing included nothing, until failAllocation(0). So code that
// allocates while unwinding from the first failure (a destructor that needs memory) meets
// a second failure there, as it would when memory is exhausted.
void exhaustMemoryFrom(int n);
// The same decision for an allocator of a C library routed through these failures
// (library_allocations.h): true when the allocation being made now is to fail.
[[nodiscard]] bool allocationFailsNow() noexcept;
// Whether the chosen allocation is still to come.
[[nodiscard]] bool allocationFailurePending();
// Bytes allocated through operator new, by every thread, and not yet given back (as the
// allocator sized the blocks).
[[nodiscard]] std::ptrdiff_t heldBytes();

}  // namespace vorlane::agent::testing
