// Putting what was written to a file on stable storage.
#pragma once

namespace vorlane {

// Flushes `fd` to stable storage. On macOS a plain fsync leaves the data in the drive's
// cache and F_FULLFSYNC is the real flush; some file systems (network, FAT) do not support
// it, and there fsync is the best left. Any other failure is a failed flush: a later fsync
// must not report it as done. Returns true, or false with errno set. Any thread.
[[nodiscard]] bool flushToStorage(int fd);

}  // namespace vorlane
