#include "desktop/sleeper.h"

#include <chrono>
#include <thread>

namespace vorlane::desktop {

void RealSleeper::sleepMs(int64_t ms) {
  if (ms <= 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(clampPauseMs(ms)));
}

Sleeper& realSleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

}  // namespace vorlane::desktop
