#include "selfupdate/update_lock.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "selfupdate/paths.h"

namespace vorlane::selfupdate {

namespace {

constexpr std::string_view kUpdateLockLabel = "update lock";
constexpr mode_t kLockFileMode = 0644;
// Short first, since the usual holder is a staging that lets go within milliseconds.
constexpr std::chrono::milliseconds kFirstRetry{5};
constexpr std::chrono::milliseconds kLongestRetry{100};

std::atomic<std::chrono::milliseconds::rep> lockWaitMs{kUpdateLockWait.count()};

// Takes the lock on `file`, retrying until `deadline` while another holder has it.
Outcome<void> lockBy(const File& file, LockMode mode,
                     std::chrono::steady_clock::time_point deadline) {
  FileSystem& fs = fileSystem();
  auto pause = kFirstRetry;
  for (;;) {
    auto locked = fs.tryLock(file, mode == LockMode::Exclusive);
    if (locked || locked.error().code != EWOULDBLOCK) return locked;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return locked;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
    pause = std::min(pause * 2, kLongestRetry);
  }
}

}  // namespace

UpdateLock::~UpdateLock() {
  // A failed close words its failure, which may itself run out of memory: never an
  // exception out of a destructor, which would end the process.
  try {
    if (file_.isOpen()) (void)fileSystem().close(file_);
  } catch (...) {
  }
}

Outcome<UpdateLock> lockUpdates(const std::string& realRoot, LockMode mode,
                                std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  FileSystem& fs = fileSystem();
  auto path = securePath(realRoot, joinPath(realRoot, kUpdateLockName), kUpdateLockLabel, false,
                         FinalType::File);
  if (!path) return forward(path.error());
  // Not blocking: a FIFO put at the name between the check and the open would otherwise hold
  // the open until a writer came. What was opened is checked on the descriptor itself.
  auto file = fs.open(*path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, kLockFileMode);
  if (!file) return forward(file.error());
  UpdateLock lock(std::move(*file));
  auto opened = fs.fstat(lock.file());
  if (!opened) return forward(opened.error());
  if (!opened->isRegular()) {
    return engineError(std::string(kUpdateLockLabel) + " is not a regular file: " + *path);
  }
  // Only the owner may change the mode; anyone else can already read the file, or could
  // never have opened it. A second link means the name may be another file's (a hard link
  // put there), whose mode is not the lock's to change.
  if (opened->links == 1) (void)fs.fchmod(lock.file(), kLockFileMode);
  if (auto locked = lockBy(lock.file(), mode, deadline); !locked) {
    if (locked.error().code == EWOULDBLOCK) {
      return engineError("another update apply, rollback or staging is in progress (" + *path +
                         " is locked)");
    }
    return forward(locked.error());
  }
  return lock;
}

std::chrono::milliseconds updateLockWait() {
  return std::chrono::milliseconds(lockWaitMs.load(std::memory_order_relaxed));
}

std::chrono::milliseconds setUpdateLockWait(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(lockWaitMs.exchange(wait.count(), std::memory_order_relaxed));
}

}  // namespace vorlane::selfupdate
