// Pauses of the input engine go through a Sleeper so that tests can record them instead of
// waiting. The engine never measures time; it only asks for pauses.
//
// realSleeper() is process-wide and may be used from any thread at once.
#pragma once

#include <cstdint>

namespace vorlane::desktop {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Blocks the calling thread for `ms` milliseconds; 0 or less returns at once.
  virtual void sleepMs(int64_t ms) = 0;
};

// Pauses the calling thread for real.
class RealSleeper final : public Sleeper {
 public:
  void sleepMs(int64_t ms) override;
};

// The one real sleeper the engine uses when the caller names none.
[[nodiscard]] Sleeper& realSleeper();

// The longest pause the engine asks for: the largest count of milliseconds whose length in
// nanoseconds still fits a signed 64-bit integer (about 292 years). Only unchecked lists
// (the command line) can ask for more; they get this, which is as good as forever.
inline constexpr int64_t kMaxPauseMs = INT64_MAX / 1'000'000;

[[nodiscard]] constexpr int64_t clampPauseMs(int64_t ms) {
  return ms > kMaxPauseMs ? kMaxPauseMs : ms;
}

}  // namespace vorlane::desktop
