// The file-system seam of the update engine.
//
// Every file operation of the engine (anchored path checks, durable writes, downloads,
// staging, apply, rollback) goes through the FileSystem returned by fileSystem(), so a test
// can fail, or "crash" the process at, any single step. One virtual call is one step.
//
// Failures are passed-up file-system failures (Failure::Kind::Passed) whose message reads
// like the platform's: "<op> <path>: <strerror in lower case>", e.g.
// "open /x/y: no such file or directory" or "rename a b: permission denied"; `code` keeps the
// errno. The real implementation adds O_CLOEXEC to every open, retries EINTR, and refuses a
// path holding a NUL byte with EINVAL before it reaches the OS. A call that succeeded in the
// OS never fails afterwards (nothing is allocated after the system call), so a file created
// or opened is never lost to an allocation failure.
//
// Ownership: a File returned by open() owns its descriptor until close() is called on it;
// FileGuard closes it on scope exit when nobody did (for read-only handles whose close
// result is ignored). The FileSystem in effect is process-wide; ScopedFileSystem swaps it
// for a test and must not be changed while engine calls run on other threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "selfupdate/error.h"

namespace vorlane::selfupdate {

struct FileStatus {
  mode_t mode = 0;  // st_mode: type and permission bits
  int64_t size = 0;
  int64_t links = 1;  // st_nlink
  // Which file it is (st_dev, st_ino): two names with one identity are one file, whatever
  // the names (links, or names a case-insensitive file system folds together).
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t owner = 0;  // st_uid (wide, so the record ends without padding)

  [[nodiscard]] bool isDir() const;
  [[nodiscard]] bool isRegular() const;
  [[nodiscard]] bool isSymlink() const;
  [[nodiscard]] mode_t permissions() const { return mode & 07777; }
};

struct File {
  int fd = -1;
  std::string path;  // as opened; used in failure messages
  [[nodiscard]] bool isOpen() const { return fd >= 0; }
};

struct DirEntry {
  std::string name;  // never "." or ".."
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Status without following a final symbolic link.
  [[nodiscard]] virtual Outcome<FileStatus> lstat(const std::string& path) = 0;
  // Status following symbolic links.
  [[nodiscard]] virtual Outcome<FileStatus> stat(const std::string& path) = 0;
  // Status of an open file (fstat).
  [[nodiscard]] virtual Outcome<FileStatus> fstat(const File& file) = 0;
  [[nodiscard]] virtual Outcome<void> mkdir(const std::string& path, mode_t mode) = 0;
  // flags as for open(2) (O_CLOEXEC is added); mode used with O_CREAT.
  [[nodiscard]] virtual Outcome<File> open(const std::string& path, int flags, mode_t mode) = 0;
  // Reads up to `size` bytes; 0 means end of file.
  [[nodiscard]] virtual Outcome<std::size_t> read(const File& file, void* buffer,
                                                  std::size_t size) = 0;
  // Writes all of `data` (looping over short writes).
  [[nodiscard]] virtual Outcome<void> write(const File& file, std::string_view data) = 0;
  // Puts data and metadata on stable storage: F_FULLFSYNC on macOS, falling back to fsync
  // where the file system does not support it; fsync elsewhere. Works on directories.
  [[nodiscard]] virtual Outcome<void> sync(const File& file) = 0;
  // Always releases the descriptor, even when reporting a failure.
  [[nodiscard]] virtual Outcome<void> close(File& file) = 0;
  [[nodiscard]] virtual Outcome<void> rename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual Outcome<void> unlink(const std::string& path) = 0;
  // Sets the permission bits (setuid, setgid and sticky included); follows symbolic links.
  [[nodiscard]] virtual Outcome<void> chmod(const std::string& path, mode_t mode) = 0;
  // The same on an open file (fchmod).
  [[nodiscard]] virtual Outcome<void> fchmod(const File& file, mode_t mode) = 0;
  [[nodiscard]] virtual Outcome<void> rmdir(const std::string& path) = 0;
  // Every symbolic link resolved; the path must exist.
  [[nodiscard]] virtual Outcome<std::string> realpath(const std::string& path) = 0;
  [[nodiscard]] virtual Outcome<std::string> readlink(const std::string& path) = 0;
  // Entries in name order.
  [[nodiscard]] virtual Outcome<std::vector<DirEntry>> readDir(const std::string& path) = 0;
  [[nodiscard]] virtual Outcome<std::string> getcwd() = 0;
  // Takes an advisory lock on the whole open file without waiting: exclusive, or shared
  // with other shared holders. A lock held elsewhere fails with EWOULDBLOCK. The lock goes
  // when the descriptor is closed, and with it when the process dies.
  [[nodiscard]] virtual Outcome<void> tryLock(const File& file, bool exclusive) = 0;

  // Inputs of temporary and staging names; not steps (they cannot fail).
  [[nodiscard]] virtual int64_t processId() = 0;
  [[nodiscard]] virtual int64_t nowNanoseconds() = 0;  // wall clock since the Unix epoch
};

// The operating system's file system.
[[nodiscard]] FileSystem& realFileSystem();

// The file system every engine operation uses (the real one unless a test swapped it).
[[nodiscard]] FileSystem& fileSystem();

class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& replacement);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// Closes a still-open File on scope exit, ignoring the result (read-only handles).
class FileGuard {
 public:
  explicit FileGuard(File& file) : file_(file) {}
  ~FileGuard();
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;

 private:
  File& file_;
};

// The platform-like failure "<op> <path>: <strerror>" with errno `err`; the path is shown
// through text::clip() at text::kShownPathBytes.
[[nodiscard]] Failure systemFailure(std::string_view op, std::string_view path, int err);

// Helpers composed of the steps above (so injected faults reach them too).

// Creates `path` and its missing ancestors with `mode`; existing directories are left
// alone; an existing non-directory fails with "mkdir <path>: not a directory".
[[nodiscard]] Outcome<void> mkdirAll(const std::string& path, mode_t mode);
// Removes `path` and everything below it without following symbolic links; a missing
// path is success.
[[nodiscard]] Outcome<void> removeAll(const std::string& path);
// Far above any file the engine writes and reads back (the state record, a staged
// manifest, an absence receipt): each is written from a manifest of at most 16 MiB, whose
// every byte JSON writes in at most six.
inline constexpr std::size_t kMaxEngineFileBytes = std::size_t{128} << 20;

// Reads a whole regular file of at most `maxBytes` into memory. It is opened as the update
// lock is (update_lock.h): read-only, not following a final symbolic link and not waiting,
// so a FIFO or device put at the name is never waited on; then what was opened is checked
// on the descriptor. Anything but a regular file fails with the engine error
// "<label> is not a regular file: <path>"; a longer file, when opened or while read, with
// "read <path>: file too large" (EFBIG); every other failure is the file system's.
[[nodiscard]] Outcome<std::string> readRegularFile(const std::string& path, std::string_view label,
                                                   std::size_t maxBytes = kMaxEngineFileBytes);

// A FileSystem for tests: forwards to `inner` and counts every step (1-based), so a test
// can run an operation once, read calls(), then re-run it failing or crashing at each k.
class InjectingFileSystem final : public FileSystem {
 public:
  struct Call {
    std::size_t index = 0;
    std::string op;  // "lstat", "stat", "fstat", "mkdir", "open", "read", "write", "sync", "close",
                     // "rename", "unlink", "chmod", "fchmod", "rmdir", "realpath", "readlink",
                     // "readdir", "getcwd", "lock"
    std::string path;
    std::string path2;  // rename's destination
  };

  explicit InjectingFileSystem(FileSystem& inner = realFileSystem());

  // Step k fails with errno `err` instead of running (a failed close still releases the fd).
  void failAt(std::size_t k, int err);
  // Any step for which `rule` returns a non-zero errno fails with it.
  void failWhere(std::function<int(const Call&)> rule);
  // `crash` runs before step k is carried out (typically _exit in a forked child).
  void crashAt(std::size_t k, std::function<void()> crash);
  // Fixes the process id and clock reported to the engine (forces name collisions).
  void setIdentity(int64_t pid, int64_t nanos);
  void reset();  // forgets the count, the log and every rule

  [[nodiscard]] std::size_t calls() const;
  [[nodiscard]] std::vector<Call> log() const;

  Outcome<FileStatus> lstat(const std::string& path) override;
  Outcome<FileStatus> stat(const std::string& path) override;
  Outcome<FileStatus> fstat(const File& file) override;
  Outcome<void> mkdir(const std::string& path, mode_t mode) override;
  Outcome<File> open(const std::string& path, int flags, mode_t mode) override;
  Outcome<std::size_t> read(const File& file, void* buffer, std::size_t size) override;
  Outcome<void> write(const File& file, std::string_view data) override;
  Outcome<void> sync(const File& file) override;
  Outcome<void> close(File& file) override;
  Outcome<void> rename(const std::string& from, const std::string& to) override;
  Outcome<void> unlink(const std::string& path) override;
  Outcome<void> chmod(const std::string& path, mode_t mode) override;
  Outcome<void> fchmod(const File& file, mode_t mode) override;
  Outcome<void> rmdir(const std::string& path) override;
  Outcome<std::string> realpath(const std::string& path) override;
  Outcome<std::string> readlink(const std::string& path) override;
  Outcome<std::vector<DirEntry>> readDir(const std::string& path) override;
  Outcome<std::string> getcwd() override;
  Outcome<void> tryLock(const File& file, bool exclusive) override;
  int64_t processId() override;
  int64_t nowNanoseconds() override;

 private:
  // Records the step; returns the errno to inject, or 0 to run it.
  int step(std::string_view op, std::string_view path, std::string_view path2 = {});

  FileSystem& inner_;
  mutable std::mutex mu_;
  std::size_t count_ = 0;
  std::vector<Call> log_;
  std::size_t failIndex_ = 0;
  int failErrno_ = 0;
  std::function<int(const Call&)> rule_;
  std::size_t crashIndex_ = 0;
  std::function<void()> crash_;
  bool fixedIdentity_ = false;
  int64_t pid_ = 0;
  int64_t nanos_ = 0;
};

}  // namespace vorlane::selfupdate
