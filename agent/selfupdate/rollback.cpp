#include "selfupdate/rollback.h"

#include <algorithm>
#include <new>
#include <optional>

#include "base/text.h"
#include "selfupdate/apply.h"
#include "selfupdate/durable.h"
#include "selfupdate/fs.h"
#include "selfupdate/manifest.h"
#include "selfupdate/new_dirs.h"
#include "selfupdate/paths.h"
#include "selfupdate/signature.h"
#include "selfupdate/state.h"
#include "selfupdate/update_lock.h"

namespace vorlane::selfupdate {

namespace {

bool acceptsRollback(std::string_view phase) {
  return phase == phases::kApplying || phase == phases::kAppliedRestartRequired ||
         phase == phases::kApplyFailed;
}

// The receipt's paths; anything missing, unreadable or of another shape reads as none. Memory
// running out fails instead (outOfMemory()): a receipt that could not be read for want of
// memory is not a missing one.
Outcome<std::vector<std::string>> readAbsent(const std::string& R, const std::string& backupDir) {
  std::vector<std::string> none;
  auto path = secureOwnedPath(R, backupDir, joinPath(backupDir, kAbsenceReceiptName),
                              labels::kAbsenceReceipt, false, FinalType::File);
  if (!path) {
    if (isOutOfMemory(path.error())) return forward(path.error());
    return none;
  }
  auto bytes = readRegularFile(*path, labels::kAbsenceReceipt);
  if (!bytes) {
    if (isOutOfMemory(bytes.error())) return forward(bytes.error());
    return none;
  }
  auto doc = json::parse(*bytes);
  if (!doc) {
    if (json::isOutOfMemory(doc.error())) return outOfMemory();
    return none;
  }
  json::ReleaseOnExit release(*doc);  // freeing it as the library does allocates
  std::vector<std::string> decoded;
  if (!doc->is_array() || !json::readStringList(&*doc, "absent", decoded)) return none;
  return decoded;
}

// Whether the live file already holds the manifest's version of the entry.
Outcome<bool> liveLooksApplied(const std::string& live, const ManifestFile& f) {
  auto st = fileSystem().stat(live);
  if (!st) {
    if (isNotExist(st.error())) return false;
    return forward(st.error());
  }
  if (!st->isRegular() || st->size != f.Size) return false;
  auto got = Sha256File(live);
  if (!got) return forward(got.error());
  return text::toLowerAscii(*got) == text::toLowerAscii(f.SHA256);
}

class RollbackRun {
 public:
  RollbackRun(std::string R, std::string backupDir, std::string phase,
              std::vector<std::string> absent)
      : R_(std::move(R)),
        backup_(std::move(backupDir)),
        copies_(joinPath(backup_, kCopyTemporaryDirName)),
        phase_(std::move(phase)),
        absent_(std::move(absent)) {}

  // Adds rel to `restored` when it was handled.
  Outcome<void> handle(const ManifestFile& f, std::vector<std::string>& restored);

  // Removes the temporaries of copies that a killed apply or rollback of this backup
  // directory left, before any copy of this run.
  void removeLeftovers() const { removeLeftoverCopies(R_, copies_); }

 private:
  std::string R_, backup_, copies_, phase_;
  std::vector<std::string> absent_;
};

Outcome<void> RollbackRun::handle(const ManifestFile& f, std::vector<std::string>& restored) {
  std::string rel = normalizeRelPath(f.Path);
  // Whether apply reached the file is known from its backup and the receipt alone, before
  // the live path is looked at.
  auto backup = secureOwnedPath(R_, backup_, joinPath(backup_, rel), labels::kRollbackBackupFile,
                                false, FinalType::File);
  if (!backup) return forward(backup.error());
  auto backupStatus = fileSystem().lstat(*backup);
  const bool listedAbsent = std::find(absent_.begin(), absent_.end(), rel) != absent_.end();
  std::string wanted = joinPath(R_, rel);
  std::vector<std::string> newDirs = missingDirsBelow(R_, dirName(wanted));
  auto live = securePath(R_, wanted, labels::kRollbackLiveDestination, true, FinalType::File);
  if (!live) {
    // A failed or interrupted apply never wrote a file it left no backup or receipt entry
    // for, and rollback leaves that file alone, so a live path refused since (or refused to
    // apply all along) does not stop the rollback. A finished apply reached every file, and
    // a backup whose status cannot be read may be there.
    const bool unreached = !backupStatus && isNotExist(backupStatus.error()) && !listedAbsent;
    if (unreached && phase_ != phases::kAppliedRestartRequired && live.error().isEngine()) {
      return {};
    }
    return forward(live.error());
  }

  if (backupStatus) {
    if (auto synced = syncCreatedDirs(newDirs); !synced) return synced;
    if (auto copied = durableCopyReplace(R_, *backup, *live, backupStatus->permissions(), copies_);
        !copied) {
      return copied;
    }
    restored.push_back(rel);
    return {};
  }
  if (listedAbsent) {
    if (auto removed = durableRemove(R_, *live); !removed) return removed;
    restored.push_back(rel);
    return {};
  }
  auto applied = liveLooksApplied(*live, f);
  if (!applied) return forward(applied.error());
  if (phase_ == phases::kAppliedRestartRequired || *applied) {
    return engineError("rollback backup/absence receipt missing for " + text::clip(rel));
  }
  return {};
}

Outcome<std::vector<std::string>> rollBack(const std::string& root, std::string_view signingKey,
                                           std::string_view expectedChannel,
                                           std::string_view expectedTarget,
                                           std::string_view supervisor) {
  if (supervisor != kRequiredSupervisor) {
    return engineError("vorlane-agent rollback requires --supervisor launchd");
  }
  auto R = securePath(root, root, labels::kExternalRollback, false, FinalType::Dir);
  if (!R) return forward(R.error());
  // Held until the record is written, so no apply or other rollback runs meanwhile.
  auto lock = lockUpdates(*R, LockMode::Exclusive, updateLockWait());
  if (!lock) return forward(lock.error());
  std::optional<State> state;
  if (auto read = ReadState(*R, state); !read) return forward(read.error());
  if (!state || !acceptsRollback(state->Phase)) {
    return engineError("no applied update is available to roll back");
  }
  auto stagingDir = secureOwnedPath(*R, DefaultStagingRoot(*R), state->StagingDir,
                                    labels::kStateStagingDirectory, false, FinalType::Dir);
  if (!stagingDir) return forward(stagingDir.error());
  auto backupDir = secureOwnedPath(*R, DefaultBackupRoot(*R), state->BackupDir,
                                   labels::kStateBackupDirectory, false, FinalType::Dir);
  if (!backupDir) return forward(backupDir.error());
  auto bytes = readStagedManifest(*R, *stagingDir, nullptr);
  if (!bytes) return forward(bytes.error());
  auto m = decodeManifest(*bytes);
  if (!m) return forward(m.error());
  if (auto trusted = VerifyTrustedManifest(*m, signingKey, expectedChannel, expectedTarget);
      !trusted) {
    return forward(trusted.error());
  }
  auto digest = ManifestDigest(*m);
  if (!digest) return forward(digest.error());
  if (*digest != state->ManifestSHA256) {
    return engineError("rollback state does not match its manifest");
  }

  auto absent = readAbsent(*R, *backupDir);
  if (!absent) return forward(absent.error());
  RollbackRun run(*R, *backupDir, state->Phase, std::move(*absent));
  run.removeLeftovers();
  std::vector<std::string> restored;
  for (const ManifestFile& f : m->Files) {
    if (auto handled = run.handle(f, restored); !handled) return forward(handled.error());
  }
  state->Phase = phases::kRolledBackRestartRequired;
  state->FileCount = static_cast<int64_t>(restored.size());
  if (auto recorded = writeState(*R, *state); !recorded) return forward(recorded.error());
  return restored;
}

}  // namespace

Outcome<std::vector<std::string>> RollbackUpdate(const std::string& root,
                                                 std::string_view signingKey,
                                                 std::string_view expectedChannel,
                                                 std::string_view expectedTarget,
                                                 std::string_view supervisor) {
  // Memory running out is a failure like any other: nothing is recorded before the end.
  try {
    return rollBack(root, signingKey, expectedChannel, expectedTarget, supervisor);
  } catch (const std::bad_alloc&) {
  }
  return outOfMemory();
}

}  // namespace vorlane::selfupdate
