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

// The content comes back through `out`: a Result of an optional string could lose its
// flag to the string's padding (base/error.h).
Status readWholeFile(const std::string& path, std::optional<std::string>& out) {
  out.reset();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    return fail(sysError("open", path, errno));
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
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
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(sysError("open", path, errno));
  const std::string tmp = tmpl;
  auto discard = [&] { ::unlink(tmp.c_str()); };
  if (::fchmod(fd.get(), 0600) != 0 || !writeAll(fd.get(), content, path) ||
      !flushToStorage(fd.get())) {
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
  static const KeyFileOps ops{readWholeFile, opensslRandom, createKeyFile};
  return ops;
}

Result<std::string> normalizeAgentKey(std::string_view content) {
  std::string trimmed = text::trim(content);
  if (trimmed.size() != kAgentKeyHexLength) {
    return fail("native key must be exactly " + std::to_string(kAgentKeyHexLength) +
                " hex characters");
  }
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
