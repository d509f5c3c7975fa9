// Allocation failures on demand, for code that must survive running out of memory. This
// test executable replaces the global operator new: on a thread that has opted in, the
// allocation chosen by failAllocation() throws std::bad_alloc; everywhere else, and once
// it has failed, allocation goes on as usual. It also keeps count of the bytes held, so
// tests can see what a piece of work keeps allocated.
#pragma once

#include <cstddef>

namespace vorlane::agent::testing {

// Makes allocations on the calling thread subject to failAllocation().
void allowAllocationFailures();
// The `n`-th allocation from now (1: the next one) on an opted-in thread fails; 0 disarms.
void failAllocation(int n);
// Whether the chosen allocation is still to come.
[[nodiscard]] bool allocationFailurePending();
// Bytes allocated through operator new, by every thread, and not yet given back (as the
// allocator sized the blocks).
[[nodiscard]] std::ptrdiff_t heldBytes();

}  // namespace vorlane::agent::testing
