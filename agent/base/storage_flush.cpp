#include "base/storage_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vorlane {

bool flushToStorage(int fd) {
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
  if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOTTY && errno != EINVAL) return false;
#endif
  return ::fsync(fd) == 0;
}

}  // namespace vorlane
