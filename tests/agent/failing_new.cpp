#include "failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vorlane::agent::testing {
namespace {

std::atomic<int> countdown{0};
thread_local bool optedIn = false;

}  // namespace

void allowAllocationFailures() { optedIn = true; }

void failAllocation(int n) { countdown.store(n); }

bool allocationFailurePending() { return countdown.load() > 0; }

}  // namespace vorlane::agent::testing

// The replacements keep to malloc and free in pairs, so sanitizer builds see no mismatch.
void* operator new(std::size_t size) {
  using vorlane::agent::testing::countdown;
  if (vorlane::agent::testing::optedIn && countdown.load() > 0 && countdown.fetch_sub(1) == 1) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
