/*
 * Gives the engine's file system seam. RealFileSystem wraps each POSIX call and turns its failure
 * into a Passed Failure that keeps errno and reads like "open /x/y: no such file or directory". A
 * single atomic pointer picks the implementation that fileSystem() returns, and ScopedFileSystem
 * swaps it for a scope. mkdirAll, removeAll and readRegularFile work through fileSystem(), so they
 * use whatever replacement is installed.
 */
#include "selfupdate/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/storage_flush.h"
#include "base/text.h"

namespace vorlane::selfupdate {

bool FileStatus::isDir() const { return S_ISDIR(mode); }
bool FileStatus::isRegular() const { return S_ISREG(mode); }
bool FileStatus::isSymlink() const { return S_ISLNK(mode); }

// The first letter of strerror's text is lowered, giving "<op> <path>: <text>" with code = err.
// For example, op "open", path "/x/y" and ENOENT give "open /x/y: no such file or directory", and
// isNotExist() then holds for it.
Failure systemFailure(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string message(op);
  message += ' ';
  // Paths may come from a manifest or a request; any the OS can open is shown whole.
  message += text::clip(path, text::kShownPathBytes);
  message += ": ";
  message += text;
  return Failure{Failure::Kind::Passed, std::move(message), err};
}

namespace {

// Wraps systemFailure so a call can return the failure directly as an Outcome's error.
std::unexpected<Failure> sysFail(std::string_view op, std::string_view path, int err) {
  return std::unexpected<Failure>(systemFailure(op, path, err));
}

// The OS reads a path only up to its first NUL byte; a path holding one would name some
// other file, so it is refused before any call (EINVAL, as the OS refuses bad arguments).
bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The initializer is positional, so its order must follow FileStatus's members: mode, size, link
// count, device, inode, owner. Each is widened to a fixed-width type.
FileStatus fromStat(const struct stat& st) {
  return FileStatus{st.st_mode,
                    static_cast<int64_t>(st.st_size),
                    static_cast<int64_t>(st.st_nlink),
                    static_cast<uint64_t>(st.st_dev),
                    static_cast<uint64_t>(st.st_ino),
                    static_cast<uint64_t>(st.st_uid)};
}

// Every call that takes a path refuses one containing a NUL with EINVAL before reaching the OS.
// Calls that take a File act on its descriptor and use its path only in messages.
class RealFileSystem final : public FileSystem {
 public:
  Outcome<FileStatus> lstat(const std::string& path) override {
    if (hasNul(path)) return sysFail("lstat", path, EINVAL);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return sysFail("lstat", path, errno);
    return fromStat(st);
  }

  Outcome<FileStatus> stat(const std::string& path) override {
    if (hasNul(path)) return sysFail("stat", path, EINVAL);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return sysFail("stat", path, errno);
    return fromStat(st);
  }

  Outcome<FileStatus> fstat(const File& file) override {
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return sysFail("fstat", file.path, errno);
    return fromStat(st);
  }

  Outcome<void> mkdir(const std::string& path, mode_t mode) override {
    if (hasNul(path)) return sysFail("mkdir", path, EINVAL);
    if (::mkdir(path.c_str(), mode) != 0) return sysFail("mkdir", path, errno);
    return {};
  }

  Outcome<File> open(const std::string& path, int flags, mode_t mode) override {
    if (hasNul(path)) return sysFail("open", path, EINVAL);
    // Copied first: once the descriptor exists, nothing may throw and lose it.
    Outcome<File> file = File{-1, path};
    int fd;
    do {
      // O_CLOEXEC is always added, so no descriptor opened here outlives an exec in a child
      // process. An open interrupted by a signal is retried.
      fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return sysFail("open", path, errno);
    file->fd = fd;
    return file;
  }

  // Returns 0 at end of data and retries on EINTR. Every other error, EAGAIN from a non-blocking
  // FIFO included, is passed up with its errno; readLocal tests that errno to decide whether to
  // poll.
  Outcome<std::size_t> read(const File& file, void* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(file.fd, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return sysFail("read", file.path, errno);
    }
  }

  Outcome<void> write(const File& file, std::string_view data) override {
    // A short write is followed by another for the rest, so success means the whole view reached
    // the descriptor.
    while (!data.empty()) {
      ssize_t n = ::write(file.fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysFail("write", file.path, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Outcome<void> sync(const File& file) override {
    // flushToStorage reports only true or false, so the errno it leaves is what the message shows.
    if (!flushToStorage(file.fd)) return sysFail("sync", file.path, errno);
    return {};
  }

  Outcome<void> close(File& file) override {
    // A File already closed (fd < 0) closes as success. Clearing fd before the call makes a second
    // close a no-op, for example the one FileGuard makes after finishWrite.
    if (file.fd < 0) return {};
    int fd = file.fd;
    file.fd = -1;
    // Retrying close after EINTR could close a descriptor another thread just received.
    if (::close(fd) != 0) return sysFail("close", file.path, errno);
    return {};
  }

  Outcome<void> rename(const std::string& from, const std::string& to) override {
    // Both paths go in one message, "rename <from> <to>: ...".
    if (hasNul(from) || hasNul(to)) return sysFail("rename", from + " " + to, EINVAL);
    if (::rename(from.c_str(), to.c_str()) != 0) return sysFail("rename", from + " " + to, errno);
    return {};
  }

  Outcome<void> unlink(const std::string& path) override {
    // Worded "remove", as rmdir's failures are, so either kind of removal reads the same.
    if (hasNul(path)) return sysFail("remove", path, EINVAL);
    if (::unlink(path.c_str()) != 0) return sysFail("remove", path, errno);
    return {};
  }
  Outcome<void> chmod(const std::string& path, mode_t mode) override {
    if (hasNul(path)) return sysFail("chmod", path, EINVAL);
    if (::chmod(path.c_str(), mode) != 0) return sysFail("chmod", path, errno);
    return {};
  }

  Outcome<void> fchmod(const File& file, mode_t mode) override {
    if (::fchmod(file.fd, mode) != 0) return sysFail("chmod", file.path, errno);
    return {};
  }

  Outcome<void> rmdir(const std::string& path) override {
    if (hasNul(path)) return sysFail("remove", path, EINVAL);
    if (::rmdir(path.c_str()) != 0) return sysFail("remove", path, errno);
    return {};
  }

  Outcome<std::string> realpath(const std::string& path) override {
    if (hasNul(path)) return sysFail("realpath", path, EINVAL);
    // Owned at once: copying it may run out of memory.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (resolved == nullptr) return sysFail("realpath", path, errno);
    return std::string(resolved.get());
  }

  Outcome<std::string> readlink(const std::string& path) override {
    if (hasNul(path)) return sysFail("readlink", path, EINVAL);
    // The link target is read into a PATH_MAX buffer, which is then cut to the byte count readlink
    // returned. That count has no terminating NUL.
    std::string buffer(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return sysFail("readlink", path, errno);
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  Outcome<std::vector<DirEntry>> readDir(const std::string& path) override {
    if (hasNul(path)) return sysFail("open", path, EINVAL);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return sysFail("open", path, errno);
    std::vector<DirEntry> entries;
    for (;;) {
      // errno is cleared before each readdir because a null result means both end of listing and
      // failure. Only a nonzero errno tells them apart.
      errno = 0;
      struct dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) break;
      std::string name = entry->d_name;
      if (name != "." && name != "..") entries.push_back(DirEntry{std::move(name)});
    }
    // errno is saved before closedir runs, since closing may change it.
    int err = errno;
    dir.reset();
    if (err != 0) return sysFail("readdirent", path, err);
    // Entries are sorted by name, so callers such as removeAll see the same order whatever order
    // the directory returns.
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  Outcome<std::string> getcwd() override {
    std::string buffer(PATH_MAX, '\0');
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) return sysFail("getwd", "", errno);
    // Cut to the NUL getcwd wrote, so the string holds no trailing zeros.
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
  }

  Outcome<void> tryLock(const File& file, bool exclusive) override {
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
    const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int rc;
    do {
      rc = ::flock(file.fd, op);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return sysFail("flock", file.path, errno);
    return {};
  }

  int64_t processId() override { return static_cast<int64_t>(::getpid()); }

  // Wall-clock time since the epoch, so it can repeat or go back when the clock is set. A name
  // built from it may therefore already be taken.
  int64_t nowNanoseconds() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// Null means the real file system; tests install another through ScopedFileSystem.
std::atomic<FileSystem*> current{nullptr};

}  // namespace

FileSystem& realFileSystem() {
  static RealFileSystem real;
  return real;
}

FileSystem& fileSystem() {
  // The acquire load pairs with the exchange and store in ScopedFileSystem, so a replacement
  // installed on one thread is seen whole on another.
  FileSystem* fs = current.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : realFileSystem();
}

// Keeps the replaced pointer and puts it back on destruction, so nested scopes unwind in reverse
// order.
ScopedFileSystem::ScopedFileSystem(FileSystem& replacement)
    : previous_(current.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedFileSystem::~ScopedFileSystem() { current.store(previous_, std::memory_order_release); }

FileGuard::~FileGuard() {
  // A failed close words its failure, which may itself run out of memory: never an
  // exception out of a destructor, which would end the process.
  try {
    if (file_.isOpen()) (void)fileSystem().close(file_);
  } catch (...) {
  }
}

// An existing directory is success, and any other existing file fails with ENOTDIR. Otherwise
// parents are made first, recursively. For example, "/a/b/" trims to "/a/b", finds the slash at 2
// and makes "/a" first; a parent of "/" alone (slash at 0) is not made.
Outcome<void> mkdirAll(const std::string& path, mode_t mode) {
  FileSystem& fs = fileSystem();
  if (auto st = fs.stat(path)) {
    if (st->isDir()) return {};
    return sysFail("mkdir", path, ENOTDIR);
  }
  // Trim trailing separators, then make the parent first.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (auto made = mkdirAll(parent, mode); !made) return made;
  }
  auto made = fs.mkdir(path, mode);
  if (!made) {
    // Somebody else may have made it meanwhile; that is as good.
    auto st = fs.lstat(path);
    if (st && st->isDir()) return {};
    return made;
  }
  return {};
}

Outcome<void> removeAll(const std::string& path) {
  FileSystem& fs = fileSystem();
  // lstat, not stat, so a symbolic link is unlinked itself and its target is never entered. A path
  // gone at any step counts as removed.
  auto st = fs.lstat(path);
  if (!st) return isNotExist(st.error()) ? Outcome<void>{} : forward(st.error());
  if (!st->isDir()) {
    auto removed = fs.unlink(path);
    if (!removed && !isNotExist(removed.error())) return removed;
    return {};
  }
  auto entries = fs.readDir(path);
  if (!entries) return isNotExist(entries.error()) ? Outcome<void>{} : forward(entries.error());
  for (const DirEntry& entry : *entries) {
    if (auto removed = removeAll(path + "/" + entry.name); !removed) return removed;
  }
  auto removed = fs.rmdir(path);
  if (!removed && !isNotExist(removed.error())) return removed;
  return {};
}

Outcome<std::string> readRegularFile(const std::string& path, std::string_view label,
                                     std::size_t maxBytes) {
  FileSystem& fs = fileSystem();
  // O_NOFOLLOW refuses a final symbolic link, and O_NONBLOCK keeps a FIFO with no writer from
  // holding the open. fstat then checks the very file that will be read.
  auto file = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!file) return forward(file.error());
  FileGuard guard(*file);
  auto opened = fs.fstat(*file);
  if (!opened) return forward(opened.error());
  if (!opened->isRegular()) {
    return engineError(std::string(label) +
                       " is not a regular file: " + text::clip(path, text::kShownPathBytes));
  }
  // An oversize file is refused before reading. The loop checks again because the file may grow
  // while it is read.
  if (static_cast<uint64_t>(opened->size) > maxBytes) return sysFail("read", path, EFBIG);
  std::string data;
  data.reserve(static_cast<std::size_t>(opened->size));
  char buffer[64 * 1024];
  for (;;) {
    auto n = fs.read(*file, buffer, sizeof buffer);
    if (!n) return forward(n.error());
    if (*n == 0) break;
    // Written as a subtraction because data.size() never exceeds maxBytes here, so no sum can
    // overflow.
    if (*n > maxBytes - data.size()) return sysFail("read", path, EFBIG);
    data.append(buffer, *n);
  }
  return data;
}

}  // namespace vorlane::selfupdate
