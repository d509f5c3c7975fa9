#include "base/allocation_failure.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace vorlane {
namespace {

using std::chrono::milliseconds;

// A thread that ran out of memory and keeps its exception alive (in its handler) until told
// to let it go, as a request does while it unwinds and answers.
class Holder {
 public:
  explicit Holder(AllocationFailureGate& gate) {
    thread_ = std::thread([this, &gate] {
      try {
        gate.onFailure();
      } catch (const std::bad_alloc&) {
        std::unique_lock lock(mu_);
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return holding_; });
  }
  ~Holder() { release(); }

  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  std::thread thread_;
};

enum class Outcome { pending, retry, threw };

// What a failing allocation of another thread does: retries or throws.
class Failer {
 public:
  explicit Failer(AllocationFailureGate& gate) {
    thread_ = std::thread([this, &gate] {
      try {
        gate.onFailure();
        outcome_ = Outcome::retry;
      } catch (const OutOfMemory&) {
        outcome_ = Outcome::threw;
      }
    });
  }
  ~Failer() {
    if (thread_.joinable()) thread_.join();
  }
  Outcome finish() {
    thread_.join();
    return outcome_.load();
  }
  Outcome now() const { return outcome_.load(); }

 private:
  std::atomic<Outcome> outcome_{Outcome::pending};
  std::thread thread_;
};

TEST(ConcurrentAllocationFailureGate, AFailureWaitsForAnExceptionToEndWhenAllAreTaken) {
  AllocationFailureGate gate(1, milliseconds(60'000));
  Holder holder(gate);
  EXPECT_EQ(gate.alive(), 1u);

  Failer failer(gate);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(failer.now(), Outcome::pending);  // neither thrown nor retried while one is alive

  const auto released = std::chrono::steady_clock::now();
  holder.release();
  EXPECT_EQ(failer.finish(), Outcome::retry);  // memory came back: the allocation goes again
  EXPECT_LT(std::chrono::steady_clock::now() - released, milliseconds(30'000));
  EXPECT_EQ(gate.alive(), 0u);
}

TEST(ConcurrentAllocationFailureGate, AFailureThrowsAtOnceUnderTheLimitOrWhenItsThreadHoldsOne) {
  AllocationFailureGate gate(2, milliseconds(60'000));
  const auto start = std::chrono::steady_clock::now();
  try {
    gate.onFailure();
    FAIL() << "no exception under the limit";
  } catch (const std::bad_alloc&) {
    EXPECT_EQ(gate.alive(), 1u);
    Holder other(gate);  // the limit is reached
    EXPECT_EQ(gate.alive(), 2u);
    // A failure in this thread's own handling would wait for itself: it throws at once.
    EXPECT_THROW(gate.onFailure(), OutOfMemory);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(30'000));
  EXPECT_EQ(gate.alive(), 0u);
}

TEST(ConcurrentAllocationFailureGate, AWaitWithoutAnyEndingIsBoundedAndThenThrows) {
  AllocationFailureGate gate(1, milliseconds(50));
  Holder holder(gate);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Failer(gate).finish(), Outcome::threw);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
  EXPECT_EQ(gate.alive(), 1u);
}

// The thread's count of exceptions it holds follows each of them, a copy included, until it
// ends: while only a copy lives on, a failure of the thread throws at once; once all ended,
// its failure waits again like any other thread's.
TEST(ConcurrentAllocationFailureGate, AThreadHoldsItsExceptionAndItsCopyUntilEachHasEnded) {
  const milliseconds wait(2000);
  AllocationFailureGate gate(1, wait);
  std::optional<OutOfMemory> copy;
  try {
    gate.onFailure();
  } catch (const OutOfMemory& thrown) {
    copy.emplace(thrown);
    EXPECT_EQ(gate.alive(), 2u);
  }
  EXPECT_EQ(gate.alive(), 1u);  // the copy outlives the exception it was made from

  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(gate.onFailure(), OutOfMemory);
  EXPECT_LT(std::chrono::steady_clock::now() - start, wait / 2);

  copy.reset();
  EXPECT_EQ(gate.alive(), 0u);
  Holder other(gate);  // the limit is reached by another thread
  start = std::chrono::steady_clock::now();
  EXPECT_THROW(gate.onFailure(), OutOfMemory);  // after the bounded wait: nothing ended
  EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORLANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORLANE_SANITIZED 1
#endif
#endif

TEST(AllocationFailureHandler, OperatorNewThatFailsThrowsTheGatesException) {
#ifdef VORLANE_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator reports a failed allocation itself";
#else
  const std::new_handler before = std::get_new_handler();
  installAllocationFailureHandler();
  volatile std::size_t huge = std::size_t{1} << 62;  // no allocator gives this
  EXPECT_THROW(::operator delete(::operator new(huge)), OutOfMemory);
  std::set_new_handler(before);
#endif
}

}  // namespace
}  // namespace vorlane
