// Test helper for the operations that hold the window-server lock: whether the lock is
// taken at the moment of the call, seen from another thread (the mutex is not recursive,
// so the calling thread cannot ask it directly).
#pragma once

#include <future>
#include <mutex>

#include "desktop/window_server_lock.h"

namespace vorlane::desktop::testing {

// True when another thread cannot take the window-server lock right now.
inline bool lockHeldElsewhere() {
  return std::async(std::launch::async,
                    [] {
                      std::unique_lock lock(macWindowServerMu(), std::try_to_lock);
                      return !lock.owns_lock();
                    })
      .get();
}

}  // namespace vorlane::desktop::testing
