/*
 * Writes files durably under a root: text and JSON go to a temporary beside the destination and
 * are renamed over it; copies go through a temporary in a separate folder. After each rename the
 * parent directory is synced. TemporaryFile owns an exclusively created name and removes it on
 * every path that does not rename it. durableCopyReplace checks source, destination and temporary
 * folder with securePath before copying and again just before the rename. A file's SHA-256 is
 * streamed through a buffer, through a replaceable hook when one is set.
 */
#include "selfupdate/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "selfupdate/crypto.h"
#include "selfupdate/fs.h"
#include "selfupdate/paths.h"

namespace vorlane::selfupdate {

namespace {

// One 256 KiB heap buffer per copy or hash call.
constexpr std::size_t kCopyBuffer = 256 * 1024;

// Enough for every thread of a process, and every process given the same id and clock.
constexpr int kMaxTemporaryNames = 1000;

// A temporary, created exclusively by create() and removed on every
// exit path that did not rename it. A name that exists already (another writer's: two
// threads in one clock tick, or a writer with the same process id and clock) is never
// taken, never removed, and the next suffix is tried.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() {
    if (!owned_) return;
    // A failed unlink words its failure, which may itself run out of memory.
    try {
      (void)fileSystem().unlink(path_);
    } catch (...) {
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Opens "<dest><word>-<pid>-<nanoseconds>", else the first free "...-2", "...-3", ...,
  // write-only with `mode`; the last "file exists" when all are taken.
  Outcome<File> create(std::string_view dest, std::string_view word, mode_t mode) {
    // Built once, so every attempt shares one process id and clock reading and only the "-<n>"
    // suffix changes.
    const std::string base = temporaryName(dest, word);
    Outcome<File> file = std::unexpected(Failure{});
    for (int n = 1; n <= kMaxTemporaryNames; ++n) {
      path_ = n == 1 ? base : base + "-" + std::to_string(n);
      // O_EXCL never takes over an existing name; O_NOFOLLOW refuses a link as the last component.
      file = fileSystem().open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
      if (file) {
        owned_ = true;
        return file;
      }
      // Any failure other than EEXIST ends the search at once; owned_ stays false, so nothing is
      // unlinked.
      if (file.error().code != EEXIST) return file;
    }
    return file;
  }
  // After the rename the name is the destination's, so the destructor must not unlink it.
  void renamed() { owned_ = false; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

// Loops until a read returns 0 (end of file); read failures are forwarded, write failures returned
// as they are.
Outcome<void> copyStream(const File& from, const File& to) {
  FileSystem& fs = fileSystem();
  std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    auto n = fs.read(from, buffer.data(), buffer.size());
    if (!n) return forward(n.error());
    if (*n == 0) return {};
    if (auto written = fs.write(to, std::string_view(buffer.data(), *n)); !written) return written;
  }
}

// Copies `src` into the new file `openDst` creates (after making `dst`'s parent
// directories) and flushes it.
template <class OpenDestination>
Outcome<void> copyInto(const std::string& src, const std::string& dst, OpenDestination openDst) {
  FileSystem& fs = fileSystem();
  auto in = fs.open(src, O_RDONLY | O_NOFOLLOW, 0);
  if (!in) return forward(in.error());
  FileGuard inGuard(*in);
  // Makes the parents of `dst` even when `openDst` opens the file elsewhere, as durableCopyReplace
  // does.
  if (auto made = mkdirAll(dirName(dst), 0755); !made) return made;
  Outcome<File> out = openDst();
  if (!out) return forward(out.error());
  // The copy's result goes to finishWrite, so the output is closed even when the copy failed; the
  // input closes through its guard.
  return finishWrite(*out, copyStream(*in, *out));
}

Outcome<void> writeTextAtomic(const std::string& path, const std::string& text, bool* replaced) {
  FileSystem& fs = fileSystem();
  if (auto made = mkdirAll(dirName(path), 0755); !made) return made;
  TemporaryFile tmp;
  // For "a/s.json" with pid 42 at 1000 ns this is "a/s.json.tmp-42-1000", mode 0600.
  auto file = tmp.create(path, ".tmp", 0600);
  if (!file) return forward(file.error());
  if (auto done = finishWrite(*file, fs.write(*file, text)); !done) return done;
  if (auto moved = fs.rename(tmp.path(), path); !moved) return moved;
  tmp.renamed();
  // Set once the rename has replaced the file, before the directory sync, so a sync failure still
  // reports true.
  if (replaced != nullptr) *replaced = true;
  return syncDir(dirName(path));
}

std::atomic<Sha256FileFn> sha256Hook{nullptr};

// Skips "-"? digits at `pos`; false when there are no digits.
bool skipNumber(std::string_view s, std::size_t& pos, bool signedNumber) {
  // Example: "12-34" from 0 leaves pos at 2 and returns true; a lone "-" advances pos yet returns
  // false.
  if (signedNumber && pos < s.size() && s[pos] == '-') ++pos;
  const std::size_t start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  return pos > start;
}

// True for "<pid>-<nanoseconds>" and "<pid>-<nanoseconds>-<n>", as temporaryName() and
// TemporaryFile make them.
bool isTemporarySuffix(std::string_view s) {
  std::size_t pos = 0;
  if (!skipNumber(s, pos, true) || pos >= s.size() || s[pos++] != '-') return false;
  if (!skipNumber(s, pos, true)) return false;
  if (pos == s.size()) return true;
  return s[pos++] == '-' && skipNumber(s, pos, false) && pos == s.size();
}

}  // namespace

// Best effort: nothing is reported, and a failed listing, stat or unlink just skips that entry.
void removeLeftoverCopies(const std::string& root, const std::string& tempDir) {
  FileSystem& fs = fileSystem();
  auto dir =
      securePath(root, tempDir, labels::kDurableCopyTemporaryDirectory, false, FinalType::Dir);
  if (!dir) return;
  const std::string prefix = std::string(kCopyWord) + "-";
  auto entries = fs.readDir(*dir);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    if (!entry.name.starts_with(prefix) ||
        !isTemporarySuffix(std::string_view(entry.name).substr(prefix.size()))) {
      continue;
    }
    const std::string path = joinPath(*dir, entry.name);
    auto st = fs.lstat(path);
    // Only regular files owned by the effective user are removed, never a directory or link of
    // that name.
    if (!st || !st->isRegular() || st->owner != static_cast<uint64_t>(::geteuid())) continue;
    (void)fs.unlink(path);
  }
}

// Syncs only when the data was written, always closes, and returns the first failure of data,
// sync, close in that order.
Outcome<void> finishWrite(File& file, Outcome<void> data) {
  FileSystem& fs = fileSystem();
  Outcome<void> synced = data ? fs.sync(file) : Outcome<void>{};
  Outcome<void> closed = fs.close(file);
  if (!data) return data;
  if (!synced) return synced;
  return closed;
}

// Example: dest "a/s.json", word ".tmp", pid 42, clock 1000 gives "a/s.json.tmp-42-1000".
std::string temporaryName(std::string_view dest, std::string_view word) {
  FileSystem& fs = fileSystem();
  std::string name(dest);
  name += word;
  name += '-';
  name += std::to_string(fs.processId());
  name += '-';
  name += std::to_string(fs.nowNanoseconds());
  return name;
}

Outcome<void> writeJSONAtomic(const std::string& path, const json::Record& value, bool* replaced) {
  auto text = json::encode(value);
  // An encoding failure is passed up as an engine error.
  if (!text) return passedError(text.error());
  return writeTextAtomic(path, *text, replaced);
}

Outcome<void> writeJSONAtomic(const std::string& path, const json::Object& value) {
  auto text = json::encode(value);
  if (!text) return passedError(text.error());
  return writeTextAtomic(path, *text, nullptr);
}

Outcome<void> writeJSONAtomicSecure(const std::string& root, const std::string& pathValue,
                                    json::Record value, bool* replaced) {
  json::ReleaseOnExit release(value);
  auto p = securePath(root, pathValue, labels::kAtomicJSONDestination, true, FinalType::File);
  if (!p) return forward(p.error());
  if (auto written = writeJSONAtomic(*p, value, replaced); !written) return written;
  // The re-check after the write can fail the call although the destination was already replaced.
  auto again = securePath(root, *p, labels::kAtomicJSONDestination, false, FinalType::File);
  if (!again) return forward(again.error());
  return {};
}

Outcome<void> syncDir(const std::string& dir) {
  FileSystem& fs = fileSystem();
  auto file = fs.open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!file) return forward(file.error());
  FileGuard guard(*file);
  return fs.sync(*file);
}

// Exclusive create: fails when `dst` exists, and no temporary or rename is used.
Outcome<void> copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  return copyInto(src, dst, [&] {
    return fileSystem().open(dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  });
}

Outcome<void> durableCopyReplace(const std::string& root, const std::string& src,
                                 const std::string& dst, mode_t mode, const std::string& tempDir) {
  FileSystem& fs = fileSystem();
  auto s = securePath(root, src, labels::kDurableCopySource, false, FinalType::File);
  if (!s) return forward(s.error());
  auto d = securePath(root, dst, labels::kDurableCopyDestination, true, FinalType::File);
  if (!d) return forward(d.error());
  auto t = securePath(root, tempDir, labels::kDurableCopyTemporaryDirectory, true, FinalType::Dir);
  if (!t) return forward(t.error());
  TemporaryFile tmp;
  // The temporary is "<tempDir>/<kCopyWord>-<pid>-<ns>", the pattern removeLeftoverCopies looks
  // for.
  auto copied = copyInto(*s, *d, [&] { return tmp.create(*t + "/", kCopyWord, mode); });
  if (!copied) return copied;
  // All three paths are checked again after the copy, right before the rename.
  if (auto again = securePath(root, *s, labels::kDurableCopySource, false, FinalType::File);
      !again) {
    return forward(again.error());
  }
  if (auto again = securePath(root, *d, labels::kDurableCopyDestination, false, FinalType::File);
      !again) {
    return forward(again.error());
  }
  if (auto again =
          securePath(root, tmp.path(), labels::kDurableCopyTemporary, false, FinalType::File);
      !again) {
    return forward(again.error());
  }
  // rename needs the temporary folder and `dst` on one file system; on failure the temporary is
  // unlinked by its destructor.
  if (auto moved = fs.rename(tmp.path(), *d); !moved) return moved;
  tmp.renamed();
  return syncDir(dirName(*d));
}

Outcome<void> durableRemove(const std::string& root, const std::string& pathValue) {
  auto p = securePath(root, pathValue, labels::kDurableRemoveDestination, false, FinalType::File);
  if (!p) return forward(p.error());
  if (auto removed = fileSystem().unlink(*p); !removed) {
    // A file already absent counts as removed, and no directory sync is done.
    if (isNotExist(removed.error())) return {};
    return removed;
  }
  return syncDir(dirName(*p));
}

Outcome<std::string> defaultSha256File(const std::string& path) {
  FileSystem& fs = fileSystem();
  auto file = fs.open(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!file) return forward(file.error());
  FileGuard guard(*file);
  Sha256Stream digest;
  // begin() fails until setUpCrypto() has succeeded.
  if (auto begun = digest.begin(); !begun) return forward(begun.error());
  std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    auto n = fs.read(*file, buffer.data(), buffer.size());
    if (!n) return forward(n.error());
    if (*n == 0) break;
    if (auto added = digest.add(buffer.data(), *n); !added) return forward(added.error());
  }
  return digest.finish();
}

Outcome<std::string> Sha256File(const std::string& path) {
  // Acquire pairs with the exchange in setSha256File; no hook selects the streamed default.
  Sha256FileFn fn = sha256Hook.load(std::memory_order_acquire);
  return fn != nullptr ? fn(path) : defaultSha256File(path);
}

// Returns the previous hook so the caller can put it back.
Sha256FileFn setSha256File(Sha256FileFn fn) {
  return sha256Hook.exchange(fn, std::memory_order_acq_rel);
}

}  // namespace vorlane::selfupdate
