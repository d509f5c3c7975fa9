#include "selfupdate/update_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "selfupdate/paths.h"

namespace vorlane::selfupdate {

namespace {
constexpr std::string_view kUpdateLockLabel = "update lock";
}  // namespace

UpdateLock::~UpdateLock() {
  if (file_.isOpen()) (void)fileSystem().close(file_);
}

Outcome<UpdateLock> lockUpdates(const std::string& realRoot, LockMode mode) {
  FileSystem& fs = fileSystem();
  auto path = securePath(realRoot, joinPath(realRoot, kUpdateLockName), kUpdateLockLabel, false,
                         FinalType::File);
  if (!path) return forward(path.error());
  auto file = fs.open(*path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!file) return forward(file.error());
  UpdateLock lock(std::move(*file));
  if (auto locked = fs.tryLock(lock.file(), mode == LockMode::Exclusive); !locked) {
    if (locked.error().code == EWOULDBLOCK) {
      return engineError("another update apply, rollback or staging is in progress (" + *path +
                         " is locked)");
    }
    return forward(locked.error());
  }
  return lock;
}

}  // namespace vorlane::selfupdate
