// What the process does when an allocation fails, so that memory running out in many
// threads at once ends requests and not the process, as far as the C++ runtime allows.
//
// The C++ runtime allocates the exception it throws for memory running out like any other,
// and when malloc has nothing left it takes it from a small store of its own: in libc++abi,
// the C++ library of macOS, 512 bytes, room for about three such exceptions, from which a
// thread's first throw also takes the thread's exception state. An exception that ends
// gives its room back only after its destructor ran. Once that store is dry the runtime
// ends the process. Concurrent requests that run out of memory together would dry it, so:
//  - `AllocationFailureGate` keeps the "out of memory" exceptions alive at one time under a
//    limit. A thread whose allocation fails while the limit is reached waits for one of
//    them to end (the unwinding behind it gives memory back) and tries the allocation
//    again; after a bound without any ending it throws all the same. A thread that holds
//    one already throws at once, as it would otherwise wait for itself.
//  - `prepareThreadForExceptions()` sets a thread's exception state (and the gate's own
//    per-thread count) up when it starts, while memory is at hand.
// This narrows the risk and does not close it: an exception tells the gate it ended from its
// destructor, and the runtime gives its room back just after, so a thread let through at
// that moment may find that room still taken; a thread's failures while it holds one, and a
// thread that starts while malloc fails, take room of the store too. Memory that stays
// exhausted while dozens of threads fail can still dry it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

namespace vorlane {

class AllocationFailureGate;

// The exception a gate throws: a std::bad_alloc, caught as one. Alive from the throw to the
// end of the last handler that has it; it frees its place at the gate as it ends. Kept
// small, and not meant to cross threads (an exception_ptr given to another thread): the
// thread that ends it is taken as the one that threw it.
class OutOfMemory final : public std::bad_alloc {
 public:
  explicit OutOfMemory(AllocationFailureGate& gate) noexcept;
  OutOfMemory(const OutOfMemory& other) noexcept;
  OutOfMemory& operator=(const OutOfMemory&) = delete;
  ~OutOfMemory() override;

 private:
  AllocationFailureGate* gate_;
};

class AllocationFailureGate {
 public:
  // At most `alive` exceptions alive before others wait, each wait at most `wait`.
  AllocationFailureGate(std::size_t alive, std::chrono::milliseconds wait) noexcept;
  AllocationFailureGate(const AllocationFailureGate&) = delete;
  AllocationFailureGate& operator=(const AllocationFailureGate&) = delete;

  // The failure path of operator new (a new handler): returns when the allocation should
  // be tried again, else throws `OutOfMemory`. Any thread; allocates nothing itself.
  void onFailure();

  // Exceptions of this gate alive now. Any thread.
  [[nodiscard]] std::size_t alive() const noexcept;

 private:
  friend class OutOfMemory;
  void ended() noexcept;

  const std::size_t limit_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable endedOne_;
  std::size_t alive_ = 0;   // guarded by mu_
  std::uint64_t ends_ = 0;  // exceptions ended so far, guarded by mu_
};

// Makes the process's gate operator new's failure path: one exception alive at a time
// (with the room of one that just ended, two fit the runtime's store), a second of waiting
// for one to end. Main thread, at start, before other threads exist.
void installAllocationFailureHandler() noexcept;

// Sets the calling thread's exception state up now. Call first thing in each thread the
// process starts that may throw.
void prepareThreadForExceptions() noexcept;

}  // namespace vorlane
