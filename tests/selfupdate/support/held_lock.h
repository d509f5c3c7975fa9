// The update lock held from a test with flock(2) on the lock file, as another apply,
// rollback or staging would hold it, independently of the engine's own locking code.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace vorlane::selfupdate::testing {

inline std::string lockFileOf(const std::string& root) { return root + "/.selfupdate-lock"; }

class HeldLock {
 public:
  // `how` is LOCK_EX (an apply or rollback) or LOCK_SH (a staging writing its record).
  HeldLock(const std::string& root, int how)
      : fd_(::open(lockFileOf(root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    held_ = fd_ >= 0 && ::flock(fd_, how | LOCK_NB) == 0;
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  [[nodiscard]] bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

}  // namespace vorlane::selfupdate::testing
