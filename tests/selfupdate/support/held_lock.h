// The update lock held from a test with flock(2) on the lock file, as another apply,
// rollback or staging would hold it, independently of the engine's own locking code.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "selfupdate/update_lock.h"

namespace vorlane::selfupdate::testing {

inline std::string lockFileOf(const std::string& root) { return root + "/.selfupdate-lock"; }

class HeldLock {
 public:
  // `how` is LOCK_EX (an apply or rollback) or LOCK_SH (a staging writing its record).
  HeldLock(const std::string& root, int how)
      : fd_(::open(lockFileOf(root).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644)) {
    held_ = fd_ >= 0 && ::flock(fd_, how | LOCK_NB) == 0;
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  [[nodiscard]] bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
};

// Whether another holder could take the lock of `root` in `how` mode right now (probed on a
// descriptor of its own, released at once).
inline bool lockIsFree(const std::string& root, int how) {
  HeldLock probe(root, how);
  return probe.held();
}

// The wait apply and rollback give a held lock, shortened for one test so that every
// refusal does not cost the full wait.
class ScopedUpdateLockWait {
 public:
  explicit ScopedUpdateLockWait(std::chrono::milliseconds wait)
      : previous_(setUpdateLockWait(wait)) {}
  ~ScopedUpdateLockWait() { setUpdateLockWait(previous_); }
  ScopedUpdateLockWait(const ScopedUpdateLockWait&) = delete;
  ScopedUpdateLockWait& operator=(const ScopedUpdateLockWait&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

}  // namespace vorlane::selfupdate::testing
