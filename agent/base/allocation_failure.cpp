#include "base/allocation_failure.h"

namespace vorlane {
namespace {

// Exceptions made by the calling thread that are still alive, of any gate.
thread_local std::size_t tHeld = 0;

struct ThreadReady {};

AllocationFailureGate& processGate() {
  // Never destroyed: a detached thread may end its exception while the process exits.
  static AllocationFailureGate& gate =
      *new AllocationFailureGate(1, std::chrono::milliseconds(1000));
  return gate;
}

void onProcessAllocationFailure() { processGate().onFailure(); }

}  // namespace

OutOfMemory::OutOfMemory(AllocationFailureGate& gate) noexcept : gate_(&gate) {
  ++tHeld;  // the gate counted it before the throw
}

OutOfMemory::OutOfMemory(const OutOfMemory& other) noexcept
    : std::bad_alloc(other), gate_(other.gate_) {
  std::lock_guard lock(gate_->mu_);
  ++gate_->alive_;
  ++tHeld;
}

OutOfMemory::~OutOfMemory() { gate_->ended(); }

AllocationFailureGate::AllocationFailureGate(std::size_t alive,
                                             std::chrono::milliseconds wait) noexcept
    : limit_(alive), wait_(wait) {}

void AllocationFailureGate::onFailure() {
  std::unique_lock lock(mu_);
  if (tHeld == 0 && alive_ >= limit_) {
    const std::uint64_t seen = ends_;
    if (endedOne_.wait_for(lock, wait_, [&] { return ends_ != seen; })) return;
  }
  ++alive_;
  lock.unlock();
  throw OutOfMemory(*this);
}

std::size_t AllocationFailureGate::alive() const noexcept {
  std::lock_guard lock(mu_);
  return alive_;
}

void AllocationFailureGate::ended() noexcept {
  if (tHeld > 0) --tHeld;
  {
    std::lock_guard lock(mu_);
    --alive_;
    ++ends_;
  }
  endedOne_.notify_all();
}

void installAllocationFailureHandler() noexcept {
  (void)processGate();
  std::set_new_handler(&onProcessAllocationFailure);
}

void prepareThreadForExceptions() noexcept {
  // A Mac gives a thread its thread-local storage on first use, from malloc: the gate's
  // count is touched here so that no failure path is the first to use it.
  *static_cast<volatile std::size_t*>(&tHeld) = tHeld;
  try {
    throw ThreadReady{};
  } catch (const ThreadReady&) {
  }
}

}  // namespace vorlane
