#include "agent_key.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/storage_flush.h"
#include "base/text.h"
#include "paths.h"
#include "sys_error.h"

namespace vorlane::agent {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string lengthMessage() {
  return "native key must be exactly " + std::to_string(kAgentKeyHexLength) + " hex characters";
}

// The path names nothing: the key is to be made. A symbolic link left there with its target
// gone is no absent file: making the key through it, or in its place, is not ours to do, and
// the message names where it leads, which "no such file" for the path itself would hide.
Status absentFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  if (n < 0) return {};
  return fail("open " + path + ": symbolic link to " +
              text::quote(std::string_view(target, static_cast<size_t>(n))) + ": " +
              errnoText(ENOENT));
}

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// A file longer than any key file. When the part read already holds more than a key between
// its blanks, the whole file is a wrong key and fails as one; otherwise (a key with blanks
// beyond the bound) it fails for its size.
Status oversized(const std::string& path, std::string_view head) {
  // A blank cut off at the end of the part read leaves at most two of its bytes.
  if (text::trim(head).size() > kAgentKeyHexLength + 2) return fail(lengthMessage());
  return fail("read " + path + ": more than " + std::to_string(kAgentKeyFileMaxBytes) +
              " bytes, too large for a key file");
}

// Only a regular file is read, and only up to the bound: whatever sits at the path (a named
// pipe with no writer, a device that never ends, a huge file) fails the start at once. The
// content comes back through `out`: a Result of an optional string could lose its flag to the
// string's padding (base/error.h).
Status readKeyFile(const std::string& path, std::optional<std::string>& out) {
  out.reset();
  // Without blocking: opening a named pipe for reading would wait for a writer for good.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return absentFile(path);
    return fail(sysError("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(sysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return fail("read " + path + ": " + kindOf(st.st_mode) + ", not a regular file");
  }
  // One byte past the bound tells a file that is too long.
  std::string content(kAgentKeyFileMaxBytes + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  if (got > kAgentKeyFileMaxBytes) return oversized(path, content);
  out = std::move(content);
  return {};
}

Status opensslRandom(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return fail(std::string("random source failed: ") + buf);
}

Status makeFolders(const std::string& dir) {
  if (dir == "." || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", dir, ENOTDIR));
  }
  if (Status parent = makeFolders(dirName(dir)); !parent) return parent;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(sysError("mkdir", dir, errno));
  return {};
}

Status writeAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path, errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The key goes to a private temporary file first and is linked into place, so the path
// only ever shows a complete key, and a file that appeared meanwhile is never replaced.
Status createKeyFile(const std::string& path, std::string_view content, bool& existed) {
  existed = false;
  const std::string dir = dirName(path);
  if (Status made = makeFolders(dir); !made) return made;
  std::string tmpl = dir + "/.agent_key.tmp-XXXXXX";
  // mkostemp makes the file with mode 0600 less the file-creation mask, the mode the key
  // file keeps: the mask is the owner's to narrow it further.
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(sysError("open", path, errno));
  const std::string tmp = tmpl;
  auto discard = [&] { ::unlink(tmp.c_str()); };
  if (!writeAll(fd.get(), content, path) || !flushToStorage(fd.get())) {
    int err = errno;
    discard();
    return fail(sysError("write", path, err));
  }
  if (::close(fd.release()) != 0) {
    int err = errno;
    discard();
    return fail(sysError("close", path, err));
  }
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    discard();
    if (err == EEXIST) {
      existed = true;
      return {};
    }
    return fail(sysError("link", path, err));
  }
  discard();
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) (void)flushToStorage(dirFd.get());
  return {};
}

}  // namespace

const KeyFileOps& systemKeyFileOps() {
  static const KeyFileOps ops{readKeyFile, opensslRandom, createKeyFile};
  return ops;
}

Result<std::string> normalizeAgentKey(std::string_view content) {
  std::string trimmed = text::trim(content);
  if (trimmed.size() != kAgentKeyHexLength) return fail(lengthMessage());
  std::string lower;
  lower.reserve(trimmed.size());
  for (char c : trimmed) {
    int v = hexValue(c);
    if (v < 0) return fail("native key is not a 32-byte hexadecimal value");
    lower += kHexDigits[v];
  }
  return lower;
}

Result<std::string> loadOrCreateKey(const std::string& path, const KeyFileOps& ops) {
  std::optional<std::string> existing;
  if (Status read = ops.readFile(path, existing); !read) return std::unexpected(read.error());
  if (existing) return normalizeAgentKey(*existing);

  unsigned char raw[kAgentKeyBytes];
  if (Status got = ops.randomBytes(raw); !got) return std::unexpected(got.error());
  std::string key;
  key.reserve(kAgentKeyHexLength);
  for (unsigned char b : raw) {
    key += kHexDigits[b >> 4];
    key += kHexDigits[b & 0x0f];
  }
  bool existed = false;
  if (Status made = ops.createFile(path, key, existed); !made) return std::unexpected(made.error());
  if (!existed) return key;
  // Another writer won the race: its file holds the key, and it is not ours to replace.
  std::optional<std::string> theirs;
  if (Status read = ops.readFile(path, theirs); !read) return std::unexpected(read.error());
  if (!theirs) return fail(sysError("open", path, ENOENT));
  return normalizeAgentKey(*theirs);
}

}  // namespace vorlane::agent
