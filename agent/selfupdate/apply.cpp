#include "selfupdate/apply.h"

#include <algorithm>
#include <new>
#include <optional>
#include <set>
#include <utility>

#include "base/text.h"
#include "selfupdate/durable.h"
#include "selfupdate/fs.h"
#include "selfupdate/new_dirs.h"
#include "selfupdate/paths.h"
#include "selfupdate/reserved_paths.h"
#include "selfupdate/same_entry.h"
#include "selfupdate/signature.h"
#include "selfupdate/state.h"
#include "selfupdate/update_lock.h"

namespace vorlane::selfupdate {

namespace {

// A manifest path in a message: bounded, like all outside text.
std::string shown(const std::string& rel) { return text::clip(rel); }

// Built into reserved room, and freed leaves first should memory run out part-way: the
// library's own freeing allocates (base/json.h).
json::Record stringList(const std::vector<std::string>& items) {
  json::Record list = json::Record::array();
  try {
    list.get_ref<json::Record::array_t&>().reserve(items.size());
    for (const std::string& item : items) list.push_back(item);
  } catch (...) {
    json::release(list);
    throw;
  }
  return list;
}

// One run of the per-file loop: what has been swapped so far and how to undo it.
class SwapRun {
 public:
  SwapRun(std::string realRoot, std::string stagingDir, std::string backupDir)
      : R_(std::move(realRoot)),
        staging_(std::move(stagingDir)),
        backup_(std::move(backupDir)),
        copies_(joinPath(backup_, kCopyTemporaryDirName)) {}

  Outcome<void> swapFile(const std::string& rel, std::size_t total);
  // After memory ran out in the per-file work, a failure of it like any other: puts back
  // what was swapped, as far as memory allows, and gives outOfMemory().
  std::unexpected<Failure> ranOutOfMemory();
  const std::vector<std::string>& swapped() const { return swapped_; }

 private:
  // Builds F1..F8 after putting back what was swapped.
  std::unexpected<Failure> undo(std::string head);
  std::vector<std::string> rollbackSwapped();
  Outcome<void> backUpLive(const std::string& rel, const std::string& livePath,
                           const std::string& stagedPath, const FileStatus& live);

  std::string R_, staging_, backup_;
  std::string copies_;  // the copies' temporaries, in the backup directory
  std::vector<std::string> swapped_;
  std::vector<std::string> absent_;
};

std::unexpected<Failure> SwapRun::undo(std::string head) {
  std::vector<std::string> rolledBack = rollbackSwapped();
  return engineError(head + "; rolled back " + std::to_string(rolledBack.size()) + "/" +
                     std::to_string(swapped_.size()) + ": " + pathListText(rolledBack));
}

std::vector<std::string> SwapRun::rollbackSwapped() {
  std::vector<std::string> rolledBack;
  FileSystem& fs = fileSystem();
  for (const std::string& rel : swapped_) {
    auto bpath = secureOwnedPath(R_, backup_, joinPath(backup_, rel), labels::kRollbackBackupFile,
                                 false, FinalType::File);
    auto livePath =
        securePath(R_, joinPath(R_, rel), labels::kRollbackLiveDestination, true, FinalType::File);
    if (!bpath || !livePath) continue;
    if (auto st = fs.lstat(*bpath)) {
      if (durableCopyReplace(R_, *bpath, *livePath, st->permissions(), copies_)) {
        rolledBack.push_back(rel);
      }
    } else if (std::find(absent_.begin(), absent_.end(), rel) != absent_.end()) {
      if (durableRemove(R_, *livePath)) rolledBack.push_back(rel);
    }
  }
  return rolledBack;
}

Outcome<void> SwapRun::backUpLive(const std::string& rel, const std::string& livePath,
                                  const std::string& stagedPath, const FileStatus& live) {
  auto bpath = secureOwnedPath(R_, backup_, joinPath(backup_, rel), labels::kBackupFile, true,
                               FinalType::File);
  if (!bpath) {
    return undo("apply failed preparing backup for " + shown(rel) + " (" + bpath.error().message +
                ")");
  }
  // The backup directory is this apply's own, so a backup already in place was made by this
  // apply for an earlier entry that reached the same file: copying over it would replace the
  // original with what that entry swapped in.
  if (fileSystem().lstat(*bpath)) {
    return undo("apply failed preparing backup for " + shown(rel) + " (" +
                text::clip(*bpath, text::kShownPathBytes) +
                " already holds a backup of this apply: two entries reach one file)");
  }
  if (auto copied = durableCopyReplace(R_, livePath, *bpath, live.permissions(), copies_);
      !copied) {
    return undo("apply failed backing up " + shown(rel) + " (" + copied.error().message + ")");
  }
  // The new file takes over the old one's permissions. Going on without them would report
  // success for an agent binary that may no longer be executable.
  if (auto moded = fileSystem().chmod(stagedPath, live.permissions()); !moded) {
    return undo("apply failed setting permissions of " + shown(rel) + " (" + moded.error().message +
                ")");
  }
  return {};
}

std::unexpected<Failure> SwapRun::ranOutOfMemory() {
  try {
    (void)rollbackSwapped();
  } catch (const std::bad_alloc&) {
  }
  return outOfMemory();
}

Outcome<void> SwapRun::swapFile(const std::string& rel, std::size_t total) {
  FileSystem& fs = fileSystem();
  auto stagedPath = secureOwnedPath(R_, staging_, joinPath(staging_, rel), labels::kStagedFile,
                                    false, FinalType::File);
  if (!stagedPath) {
    return undo("apply failed preparing " + shown(rel) + " (" + stagedPath.error().message + ")");
  }
  std::string wanted = joinPath(R_, rel);
  std::vector<std::string> newDirs = missingDirsBelow(R_, dirName(wanted));
  auto livePath = securePath(R_, wanted, labels::kLiveUpdateDestination, true, FinalType::File);
  if (!livePath) {
    return undo("apply failed preparing " + shown(rel) + " (" + livePath.error().message + ")");
  }
  if (auto synced = syncCreatedDirs(newDirs); !synced) {
    return undo("apply failed preparing " + shown(rel) + " (" + synced.error().message + ")");
  }

  auto live = fs.lstat(*livePath);
  if (live) {
    if (isLinkOrReparse(*livePath, *live) || !live->isRegular()) {
      return undo("apply refused symlink/reparse or non-regular destination " + shown(rel));
    }
    if (auto backed = backUpLive(rel, *livePath, *stagedPath, *live); !backed) return backed;
  } else if (isNotExist(live.error())) {
    absent_.push_back(rel);
  } else {
    return undo("apply failed inspecting " + shown(rel) + " (" + live.error().message + ")");
  }
  // The list made last, once nothing else can fail and leave it to the library to free.
  const std::string receiptPath = joinPath(backup_, kAbsenceReceiptName);
  if (auto receipt = writeJSONAtomicSecure(R_, receiptPath, stringList(absent_)); !receipt) {
    return undo("apply failed recording rollback state for " + shown(rel) + " (" +
                receipt.error().message + ")");
  }

  // Re-checked just before the rename; a refusal here leaves what is swapped in place for
  // the rollback command, which the recorded "apply_failed" allows.
  if (auto s =
          secureOwnedPath(R_, staging_, *stagedPath, labels::kStagedFile, false, FinalType::File);
      !s) {
    return forward(s.error());
  }
  if (auto l = securePath(R_, *livePath, labels::kLiveUpdateDestination, false, FinalType::File);
      !l) {
    return forward(l.error());
  }
  // Made ready before the rename, so that noting the swap cannot run out of memory.
  swapped_.reserve(swapped_.size() + 1);
  std::string noted = rel;
  if (auto moved = fs.rename(*stagedPath, *livePath); !moved) {
    return undo("apply failed after swapping " + std::to_string(swapped_.size()) + "/" +
                std::to_string(total) + " file(s) (" + moved.error().message + ")");
  }
  swapped_.push_back(std::move(noted));
  if (auto synced = syncDir(dirName(*livePath)); !synced) {
    return undo("apply failed syncing " + shown(rel) + " (" + synced.error().message + ")");
  }
  return {};
}

// The backup directory's tree, flushed before any live file changes.
Outcome<void> prepareBackupTree(const std::string& R, const std::string& backupRoot,
                                const std::string& backupDir, const Manifest& m) {
  std::set<std::string> set{R, backupRoot, backupDir};
  const std::string prefix = backupDir + "/";
  for (const ManifestFile& f : m.Files) {
    auto directory =
        secureOwnedPath(R, backupDir, dirName(joinPath(backupDir, normalizeRelPath(f.Path))),
                        labels::kBackupParent, true, FinalType::Dir);
    if (!directory) return forward(directory.error());
    for (std::string d = *directory; d.starts_with(prefix); d = dirName(d)) set.insert(d);
  }
  std::vector<std::string> ordered(set.begin(), set.end());
  deepestDirFirst(ordered);
  for (const std::string& dir : ordered) {
    if (auto synced = syncDir(dir); !synced) return synced;
  }
  return {};
}

Outcome<Manifest> loadVerifiedManifest(const std::string& R, const State& state,
                                       std::string_view signingKey,
                                       std::string_view expectedChannel,
                                       std::string_view expectedTarget, std::string* stagingDir) {
  auto bytes = readStagedManifest(R, state.StagingDir, stagingDir);
  if (!bytes) return forward(bytes.error());
  auto m = decodeManifest(*bytes);
  if (!m) return engineError("staged manifest is invalid JSON: " + m.error().message);
  if (auto trusted = VerifyTrustedManifest(*m, signingKey, expectedChannel, expectedTarget);
      !trusted) {
    return forward(trusted.error());
  }
  if (auto own = checkReservedPaths(*m); !own) return forward(own.error());
  auto digest = ManifestDigest(*m);
  if (!digest) return forward(digest.error());
  if (*digest != state.ManifestSHA256) {
    return engineError("staged state does not match its manifest");
  }
  return m;
}

// applyUpdateTo(), with memory running out in it a failure like any other of its work, so
// that the caller records "apply_failed".
Outcome<ApplyResult> applyRecordingFailure(const std::string& stagingDir, const Manifest& m,
                                           const std::string& R, const std::string& backupDir) {
  try {
    return applyUpdateTo(stagingDir, m, R, "", backupDir, true);
  } catch (const std::bad_alloc&) {
  }
  return outOfMemory();
}

}  // namespace

std::string pathListText(const std::vector<std::string>& paths) {
  std::string out = "[";
  const std::size_t listed = std::min(paths.size(), kListedPaths);
  for (std::size_t i = 0; i < listed; ++i) {
    if (i > 0) out += ' ';
    out += shown(paths[i]);
  }
  if (listed < paths.size()) out += " ... and " + std::to_string(paths.size() - listed) + " more";
  return out + "]";
}

void deepestDirFirst(std::vector<std::string>& dirs) {
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

Outcome<std::string> readStagedManifest(const std::string& realRoot,
                                        const std::string& stateStagingDir,
                                        std::string* stagingDir) {
  auto dir = secureOwnedPath(realRoot, DefaultStagingRoot(realRoot), stateStagingDir,
                             labels::kStateStagingDirectory, false, FinalType::Dir);
  if (!dir) return forward(dir.error());
  auto manifestPath = secureOwnedPath(realRoot, *dir, joinPath(*dir, kStagedManifestName),
                                      labels::kStagedManifest, false, FinalType::File);
  if (!manifestPath) return forward(manifestPath.error());
  auto bytes = readRegularFile(*manifestPath, labels::kStagedManifest);
  if (!bytes) return forward(bytes.error());
  if (stagingDir) *stagingDir = *dir;
  return bytes;
}

Outcome<void> verifyStagedInRoot(const std::string& root, const std::string& stagingDir,
                                 const Manifest& m) {
  auto dir = secureOwnedPath(root, DefaultStagingRoot(root), stagingDir, labels::kStagingDirectory,
                             false, FinalType::Dir);
  if (!dir) return forward(dir.error());
  for (const ManifestFile& f : m.Files) {
    std::string rel = normalizeRelPath(f.Path);
    auto p = secureOwnedPath(root, *dir, joinPath(*dir, rel), labels::kStagedFile, false,
                             FinalType::File);
    if (!p) return forward(p.error());
    auto st = fileSystem().lstat(*p);
    if (!st || st->isDir()) return engineError("staged file missing: " + shown(rel));
    if (st->size != f.Size) return engineError("staged file size drifted for " + shown(rel));
    auto got = Sha256File(*p);
    if (!got) return forward(got.error());
    if (text::toLowerAscii(*got) != text::toLowerAscii(f.SHA256)) {
      return engineError("staged file checksum drifted for " + shown(rel) + " (expected " +
                         f.SHA256 + " got " + *got + ")");
    }
  }
  return {};
}

Outcome<ApplyResult> applyUpdateTo(const std::string& stagingDir, const Manifest& m,
                                   const std::string& root, const std::string& backupRoot,
                                   const std::string& backupDir, bool verifyFirst) {
  auto R = securePath(root, root, labels::kApply, false, FinalType::Dir);
  if (!R) return forward(R.error());
  auto staging = secureOwnedPath(*R, DefaultStagingRoot(*R), stagingDir, labels::kStagingDirectory,
                                 false, FinalType::Dir);
  if (!staging) return forward(staging.error());
  if (verifyFirst) {
    if (auto verified = verifyStagedInRoot(*R, *staging, m); !verified) {
      return forward(verified.error());
    }
  }
  if (auto distinct = refuseNamesOfOneEntry(*R, *staging, m); !distinct) {
    return forward(distinct.error());
  }
  std::string wantedBackupRoot = backupRoot.empty() ? DefaultBackupRoot(*R) : backupRoot;
  auto bRoot = secureOwnedPath(*R, DefaultBackupRoot(*R), wantedBackupRoot, labels::kBackupRoot,
                               true, FinalType::Dir);
  if (!bRoot) return forward(bRoot.error());
  auto bDir =
      secureOwnedPath(*R, *bRoot, backupDir, labels::kBackupDirectory, true, FinalType::Dir);
  if (!bDir) return forward(bDir.error());

  SwapRun run(*R, *staging, *bDir);
  try {
    for (const ManifestFile& f : m.Files) {
      if (auto swapped = run.swapFile(normalizeRelPath(f.Path), m.Files.size()); !swapped) {
        return forward(std::move(swapped.error()));
      }
    }
    return ApplyResult{m.Version, run.swapped(), *bDir};
  } catch (const std::bad_alloc&) {
  }
  // Outside the handler, so the exception has given its memory back.
  return run.ranOutOfMemory();
}

namespace {

Outcome<ApplyResult> applyStaged(const std::string& root, std::string_view signingKey,
                                 std::string_view expectedChannel, std::string_view expectedTarget,
                                 std::string_view supervisor) {
  if (supervisor != kRequiredSupervisor) {
    return engineError("vorlane-agent staged updates require --supervisor launchd");
  }
  auto R = securePath(root, root, labels::kExternalApply, false, FinalType::Dir);
  if (!R) return forward(R.error());
  // Held until the last record is written: a second apply started alongside would pass the
  // phase check below too, swap the files, and have its record overwritten by this one's.
  auto lock = lockUpdates(*R, LockMode::Exclusive, updateLockWait());
  if (!lock) return forward(lock.error());
  std::optional<State> state;
  if (auto read = ReadState(*R, state); !read) return forward(read.error());
  if (!state || state->Phase != phases::kStaged) {
    return engineError("no verified staged update is ready");
  }
  std::string stagingDir;
  auto m =
      loadVerifiedManifest(*R, *state, signingKey, expectedChannel, expectedTarget, &stagingDir);
  if (!m) return forward(m.error());
  state->Phase = phases::kApplying;
  state->Supervisor = supervisor;

  FileSystem& fs = fileSystem();
  auto backupRoot = secureOwnedPath(*R, DefaultBackupRoot(*R), DefaultBackupRoot(*R),
                                    labels::kBackupRoot, true, FinalType::Dir);
  if (!backupRoot) return forward(backupRoot.error());
  std::string name =
      "backup-" + std::to_string(fs.nowNanoseconds()) + "-" + std::to_string(fs.processId());
  auto backupDir = secureOwnedPath(*R, *backupRoot, joinPath(*backupRoot, name),
                                   labels::kBackupDirectory, true, FinalType::Dir);
  if (!backupDir) return forward(backupDir.error());
  state->BackupDir = *backupDir;
  if (auto prepared = prepareBackupTree(*R, *backupRoot, *backupDir, *m); !prepared) {
    return forward(prepared.error());
  }
  if (auto receipt = writeJSONAtomicSecure(*R, joinPath(*backupDir, kAbsenceReceiptName),
                                           json::Record::array());
      !receipt) {
    return forward(receipt.error());
  }
  if (auto recorded = writeState(*R, *state); !recorded) return forward(recorded.error());

  auto result = applyRecordingFailure(stagingDir, *m, *R, *backupDir);
  if (!result) {
    state->Phase = phases::kApplyFailed;
    (void)writeState(*R, *state);
    return forward(result.error());
  }
  state->Phase = phases::kAppliedRestartRequired;
  state->BackupDir = result->BackupDir;
  state->FileCount = static_cast<int64_t>(result->Swapped.size());
  if (auto recorded = writeState(*R, *state); !recorded) return forward(recorded.error());
  return result;
}

}  // namespace

Outcome<ApplyResult> ApplyStagedUpdate(const std::string& root, std::string_view signingKey,
                                       std::string_view expectedChannel,
                                       std::string_view expectedTarget,
                                       std::string_view supervisor) {
  try {
    return applyStaged(root, signingKey, expectedChannel, expectedTarget, supervisor);
  } catch (const std::bad_alloc&) {
  }
  return outOfMemory();
}

}  // namespace vorlane::selfupdate
