// The update lock: one apply or rollback at a time, and no staging record written while one
// runs.
//
// The lock is an advisory lock (flock) on the empty file R/.selfupdate-lock in the resolved
// install root. The name begins with ".selfupdate-", which no manifest entry may take, and
// lies outside the staging and backup trees, so it is never taken for a payload or a backup.
// Apply and rollback hold it exclusively for their whole command. Staging holds it shared
// while it checks the record for an unresolved apply and, again, from its last check until
// its own record is written, so stagings never exclude one another but cannot slip a record
// in while an apply or rollback runs.
//
// Apply and rollback wait up to updateLockWait() for a lock held elsewhere (a staging holds
// it for milliseconds, and a supervisor started by that staging's record change lands on
// exactly that hold); staging and settling take it only if it is free at once. A lock still
// held when the wait is over is refused with the engine error
//   "another update apply, rollback or staging is in progress (<lock path> is locked)"
// and the caller changes nothing. The kernel releases the lock when its descriptor closes,
// also when the process dies, so a crash never leaves it held; the file itself stays.
//
// The file is created readable by all (0644, set again after the umask) and opened
// read-only and non-blocking, which is all flock needs: a service running as another user
// than the supervisor can open it whoever created it. Each holder that owns the file sets
// the mode again, so a file left 0600 by an earlier release is mended by the next apply; a
// holder that does not own it cannot, and does not need to. The mode is set only on a file
// with one link: a hard link at the lock name leaves the file it names untouched.
//
// A lock file that is a symbolic link or not a regular file is refused by the anchored path
// check (label "update lock"), and a non-regular file found at the name when it is opened
// (a FIFO swapped in) with "update lock is not a regular file: <path>"; any other failure to
// open or lock it is the file system's, passed up unchanged. Any thread; several processes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "selfupdate/error.h"
#include "selfupdate/fs.h"

namespace vorlane::selfupdate {

inline constexpr std::string_view kUpdateLockName = ".selfupdate-lock";

// How long apply and rollback wait for the lock: far beyond a staging's hold, short enough
// that a supervisor meeting a running apply is answered promptly.
inline constexpr std::chrono::milliseconds kUpdateLockWait{5000};

enum class LockMode { Exclusive, Shared };

// A held update lock; released (its descriptor closed, the result ignored) on destruction.
class UpdateLock {
 public:
  explicit UpdateLock(File file) : file_(std::move(file)) {}
  UpdateLock(UpdateLock&& other) noexcept : file_(std::exchange(other.file_, File{})) {}
  UpdateLock& operator=(UpdateLock&&) = delete;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock();

  [[nodiscard]] const File& file() const { return file_; }

 private:
  File file_;
};

// Takes the update lock of the resolved install root `realRoot`, retrying for up to `wait`
// while it is held elsewhere (zero: not waiting at all).
[[nodiscard]] Outcome<UpdateLock> lockUpdates(
    const std::string& realRoot, LockMode mode,
    std::chrono::milliseconds wait = std::chrono::milliseconds::zero());

// The wait apply and rollback use: kUpdateLockWait, unless a test set another.
[[nodiscard]] std::chrono::milliseconds updateLockWait();
// Sets that wait (tests only); returns the previous one.
std::chrono::milliseconds setUpdateLockWait(std::chrono::milliseconds wait);

}  // namespace vorlane::selfupdate
