#include "selfupdate/staging.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>

#include "base/text.h"
#include "selfupdate/durable.h"
#include "selfupdate/fetch.h"
#include "selfupdate/fs.h"
#include "selfupdate/new_dirs.h"
#include "selfupdate/paths.h"
#include "selfupdate/reserved_paths.h"
#include "selfupdate/signature.h"
#include "selfupdate/state.h"
#include "selfupdate/update_lock.h"

namespace vorlane::selfupdate {

namespace {

// Enough for any burst of same-millisecond stagings in one process.
constexpr int kMaxNameAttempts = 1000;

// The update lock held shared, once the record shows no unresolved apply: while it is held
// no apply or rollback can begin, so a record written under it replaces none of theirs.
Outcome<UpdateLock> holdWithoutUnresolvedApply(const std::string& realRoot) {
  auto lock = lockUpdates(realRoot, LockMode::Shared);
  if (!lock) return forward(lock.error());
  // A record that cannot be read may be an unresolved apply's, the only one that knows
  // its backups: it is never replaced.
  std::optional<State> prior;
  if (auto read = ReadState(realRoot, prior); !read) return forward(read.error());
  if (prior && isUnresolvedApply(prior->Phase)) {
    return engineError("unresolved prior update state " + prior->Phase);
  }
  return lock;
}

// The name a staging directory is renamed to when its staging failed, before it is removed:
// the staging root's ".discarded-<name>". Staging directory names begin with "v", so no
// staging ever fills a folder of this name, and no record names one.
constexpr std::string_view kDiscardedPrefix = ".discarded-";

// Removes the staging directory of a staging that did not finish, on every way out,
// exceptions included, unless a state record naming it is in place: from the record's
// rename on, the directory is the record's, and removing it would leave "staged" pointing
// at nothing, which blocks every later automatic staging and every apply. Until the
// directory has passed the anchored check only an empty directory is removed. A checked
// directory is first renamed to its discarded name, which allocates nothing (both names are
// made beforehand): should removing it then run out of memory, what is left is a folder
// that only discardLeftovers() of a later staging removes, never one a staging may fill.
class StagingDirGuard {
 public:
  explicit StagingDirGuard(const bool& recordNamesDir) : recordNamesDir_(recordNamesDir) {}
  ~StagingDirGuard() {
    if (dir_.empty() || kept_ || recordNamesDir_) return;
    // Removal words its failures, which may run out of memory too; a directory left then
    // is named by nothing and blocks nothing.
    try {
      FileSystem& fs = fileSystem();
      if (!checked_) {
        (void)fs.rmdir(dir_);
        return;
      }
      (void)removeAll(fs.rename(dir_, discarded_) ? discarded_ : dir_);
    } catch (...) {
    }
  }
  StagingDirGuard(const StagingDirGuard&) = delete;
  StagingDirGuard& operator=(const StagingDirGuard&) = delete;

  // Takes over a directory just made; moving the name in cannot fail.
  void made(std::string&& dir) noexcept { dir_ = std::move(dir); }
  // The directory as the anchored check returned it, now removed whole.
  void checked(const std::string& dir) {
    discarded_ = joinPath(dirName(dir), std::string(kDiscardedPrefix) + baseName(dir));
    dir_ = dir;
    checked_ = true;
  }
  void keep() { kept_ = true; }
  [[nodiscard]] const std::string& path() const { return dir_; }

 private:
  const bool& recordNamesDir_;
  std::string dir_;
  std::string discarded_;
  bool checked_ = false;
  bool kept_ = false;
};

// Removes the discarded staging directories in `owned` that failed stagings could not
// remove (see StagingDirGuard): folders, not links, of this process's user; anything else
// under such a name was not made by a staging and stays. Best effort: what cannot be
// removed now is tried again by the next staging. Several stagings may remove one folder
// at once; each step takes a missing entry for removed.
void discardLeftovers(const std::string& owned) {
  FileSystem& fs = fileSystem();
  auto entries = fs.readDir(owned);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    if (!entry.name.starts_with(kDiscardedPrefix)) continue;
    const std::string path = joinPath(owned, entry.name);
    auto st = fs.lstat(path);
    if (!st || !st->isDir() || st->owner != static_cast<uint64_t>(::geteuid())) continue;
    (void)removeAll(path);
  }
}

// Makes a staging directory of its own inside `owned` and hands it to `guard` before
// anything else can fail: mkdir is the exclusive step, so a name another staging already
// took is never shared.
Outcome<void> makeStagingDir(const std::string& owned, const std::string& base,
                             StagingDirGuard& guard) {
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    std::string dir = joinPath(owned, name);
    auto made = fileSystem().mkdir(dir, 0755);
    if (made) {
      guard.made(std::move(dir));
      return {};
    }
    if (made.error().code != EEXIST) return forward(made.error());
  }
  return engineError("staging directory names are exhausted: " +
                     text::clip(joinPath(owned, base), text::kShownPathBytes));
}

// Refuses a manifest whose live destination apply would refuse: a path that runs through a
// symbolic link or a non-directory inside the install root, or ends on a link or on
// anything but a regular file. Apply would record "apply_failed" over such an update. The
// check is apply's own ("live update destination") without creating anything: a missing
// directory, which apply would create, is checked as the missing item it still is.
Outcome<void> refuseLivePathsApplyRefuses(const std::string& realRoot, const Manifest& m) {
  for (const ManifestFile& entry : m.Files) {
    const std::string wanted = joinPath(realRoot, normalizeRelPath(entry.Path));
    const std::vector<std::string> missing = missingDirsBelow(realRoot, dirName(wanted));
    const std::string& reached = missing.empty() ? wanted : missing.front();
    auto live =
        securePath(realRoot, reached, labels::kLiveUpdateDestination, false, FinalType::File);
    if (!live) return forward(live.error());
  }
  return {};
}

std::unexpected<Failure> sizeMismatch(const std::string& rel, int64_t size) {
  return engineError("size mismatch for " + text::clip(rel) + ": manifest says " +
                     std::to_string(size));
}

Outcome<std::string> stageOneFile(const ManifestFile& entry, const std::string& rel,
                                  const std::string& realRoot, const std::string& stagingDir,
                                  std::chrono::milliseconds timeout, bool recordState) {
  std::string wanted = joinPath(stagingDir, rel);
  std::vector<std::string> newDirs = missingDirsBelow(stagingDir, dirName(wanted));
  auto dest =
      secureOwnedPath(realRoot, stagingDir, wanted, labels::kStagedFile, true, FinalType::File);
  if (!dest) return forward(dest.error());
  if (auto synced = syncCreatedDirs(newDirs); !synced) return forward(synced.error());
  // The declared size caps the download, so an oversized or endless source stops at once;
  // the refusal reads like the size check that would otherwise have caught it.
  const bool sized = recordState && entry.SizePresent;
  bool oversized = false;
  if (auto got = downloadOrCopy(entry.URL, *dest, timeout, sized ? entry.Size : -1, &oversized);
      !got) {
    if (oversized) return sizeMismatch(rel, entry.Size);
    return forward(got.error());
  }
  auto again =
      secureOwnedPath(realRoot, stagingDir, *dest, labels::kStagedFile, false, FinalType::File);
  if (!again) return forward(again.error());
  auto got = Sha256File(*dest);
  if (!got) return forward(got.error());
  if (text::toLowerAscii(*got) != text::toLowerAscii(entry.SHA256)) {
    return engineError("checksum mismatch for " + text::clip(rel) + ": manifest says " +
                       entry.SHA256 + ", downloaded file is " + *got +
                       " -- refusing to stage a corrupt/tampered payload");
  }
  if (recordState) {
    auto st = fileSystem().stat(*dest);
    if (!st || st->size != entry.Size) return sizeMismatch(rel, entry.Size);
  }
  return rel;
}

}  // namespace

std::string stagingDirName(std::string_view version, int64_t milliseconds, int64_t pid) {
  return "v" + replaceUnsafeNameChars(version) + "-" + std::to_string(milliseconds) + "-" +
         std::to_string(pid);
}

Outcome<StageResult> StageTrustedUpdate(const Manifest& m, const std::string& root,
                                        const std::string& stagingRoot,
                                        std::chrono::milliseconds timeout,
                                        std::string_view signingKey,
                                        std::string_view expectedChannel,
                                        std::string_view expectedTarget) {
  // Staging runs inside the service (a request or the update loop): running out of memory
  // must end this staging, its directory removed on the way out, never the process.
  try {
    if (auto trusted = VerifyTrustedManifest(m, signingKey, expectedChannel, expectedTarget);
        !trusted) {
      return forward(trusted.error());
    }
    return stageUpdate(m, root, stagingRoot, timeout, true);
  } catch (const std::bad_alloc&) {
    return outOfMemory([] { return std::string("stage update: cannot allocate memory"); });
  }
}

Outcome<StageResult> stageUpdate(const Manifest& m, const std::string& root,
                                 const std::string& stagingRoot, std::chrono::milliseconds timeout,
                                 bool recordState) {
  if (auto valid = ValidateManifest(&m); !valid) return forward(valid.error());
  if (auto own = checkReservedPaths(m); !own) return forward(own.error());
  auto lexicalRoot = absPath(root);
  if (!lexicalRoot) return forward(lexicalRoot.error());
  std::string stagingRel;
  if (!stagingRoot.empty()) {
    auto rel = containedRelative(stagingRoot, *lexicalRoot, *lexicalRoot);
    if (!rel) return forward(rel.error());
    stagingRel = *rel;
  }
  auto R = securePath(root, root, labels::kStaging, false, FinalType::Dir);
  if (!R) return forward(R.error());
  if (recordState) {
    if (auto free = holdWithoutUnresolvedApply(*R); !free) return forward(free.error());
  }
  if (auto live = refuseLivePathsApplyRefuses(*R, m); !live) return forward(live.error());

  std::string stagingRootPath =
      stagingRoot.empty() ? DefaultStagingRoot(*R) : joinPath(*R, stagingRel);
  std::vector<std::string> newDirs = missingDirsBelow(*R, stagingRootPath);
  auto owned = secureOwnedPath(*R, DefaultStagingRoot(*R), stagingRootPath, labels::kStagingRoot,
                               true, FinalType::Dir);
  if (!owned) return forward(owned.error());
  discardLeftovers(*owned);

  FileSystem& fs = fileSystem();
  std::string base = stagingDirName(m.Version, fs.nowNanoseconds() / 1'000'000, fs.processId());
  bool recordNamesDir = false;
  StagingDirGuard guard(recordNamesDir);
  if (auto made = makeStagingDir(*owned, base, guard); !made) return forward(made.error());
  auto stagingDir =
      secureOwnedPath(*R, *owned, guard.path(), labels::kStagingDirectory, true, FinalType::Dir);
  if (!stagingDir) return forward(stagingDir.error());
  guard.checked(*stagingDir);
  Outcome<void> synced = syncDir(*owned);
  if (synced) synced = syncCreatedDirs(newDirs);
  if (!synced) return forward(synced.error());

  StageResult result{m.Version, *stagingDir, {}};
  for (const ManifestFile& entry : m.Files) {
    auto rel =
        stageOneFile(entry, normalizeRelPath(entry.Path), *R, *stagingDir, timeout, recordState);
    if (!rel) return forward(rel.error());
    result.Files.push_back(std::move(*rel));
  }
  if (recordState) {
    // The path first: once built, the record is handed over with nothing left that throws,
    // so the writer's leaves-first release is what frees it.
    const std::string manifestPath = joinPath(*stagingDir, "manifest.json");
    auto wrote = writeJSONAtomicSecure(*R, manifestPath, manifestRecord(m));
    if (!wrote) return forward(wrote.error());
    // An apply may have begun in another process while this staging ran; from here on the
    // hold keeps any new one out until the record is written.
    auto hold = holdWithoutUnresolvedApply(*R);
    if (!hold) return forward(hold.error());
    auto digest = ManifestDigest(m);
    if (!digest) return forward(digest.error());
    State fresh;
    fresh.Phase = phases::kStaged;
    fresh.Version = m.Version;
    fresh.Channel = m.Channel;
    fresh.Target = m.Target;
    fresh.ManifestSHA256 = std::move(*digest);
    fresh.StagingDir = *stagingDir;
    fresh.FileCount = static_cast<int64_t>(result.Files.size());
    if (auto recorded = writeState(*R, fresh, &recordNamesDir); !recorded) {
      return forward(recorded.error());
    }
  }
  guard.keep();
  return result;
}

}  // namespace vorlane::selfupdate
