// Apply: putting a staged update into the install root, with backups.
//
// Runs only in a separate process started by the outside supervisor, on one thread, and
// restarts nothing. ApplyStagedUpdate re-reads and re-verifies the staged manifest against
// the state record, records "applying" (with the supervisor and a new backup directory)
// before any live file is touched, re-verifies every staged file, then per file: backs the
// live file up (or lists it in the absence receipt ".absent.json" when it is new), and
// renames the staged copy over it. It ends with "applied_restart_required" or
// "apply_failed".
//
// Layout under the resolved root R: R/.selfupdate-backup/backup-<ns>-<pid>/<cleaned path>
// copies of the replaced files (with their modes) and .absent.json, the new files in
// manifest order. Apply never removes a backup directory, the staging tree or the state.
//
// After success every manifest file is the staged one. After a failure inside the per-file
// loop the files already swapped are put back (their backups copied, new files removed) and
// the message says how many; the rollback command restores whatever is left. A swapped-in
// file always carries the permissions of the file it replaced: failing to set them fails
// the apply. Engine-worded failures are engine errors; file-system failures are passed up
// unchanged. Two manifest entries whose names reach one folder entry (staged or live: names
// the file system folds together, or a path through a link) refuse the apply before
// anything is swapped, with "apply refused: manifest entries <a> and <b> reach one file on
// disk" (same_entry.h); two folder entries that are hard links of one file are two files,
// each backed up, swapped and restored on its own. No live file is ever backed up twice in
// one apply. Every copy (a backup, or a restore after a failure) passes through a temporary
// in the backup directory's kCopyTemporaryDirName folder (durable.h), never beside a live
// file. Manifest paths in messages are shown through text::clip(). The update lock
// (update_lock.h) is held exclusively from before the phase check to the last record; while
// another apply, rollback or staging holds it, apply is refused at once and changes
// nothing. A state record that cannot be read refuses the apply with that failure (state.h),
// before anything is touched.
//
// Running out of memory is a failure like any other of the step where it happens, never an
// exception out of ApplyStagedUpdate: the failure is outOfMemory() (error.h); in the
// per-file work, what was swapped is put back and "apply_failed" recorded, as far as memory
// allows (where it does not, the files and record are as after a kill at that point, which
// the rollback command recovers).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "selfupdate/error.h"
#include "selfupdate/manifest.h"

namespace vorlane::selfupdate {

inline constexpr std::string_view kAbsenceReceiptName = ".absent.json";
inline constexpr std::string_view kStagedManifestName = "manifest.json";
inline constexpr std::string_view kRequiredSupervisor = "launchd";

struct ApplyResult {
  std::string Version;
  std::vector<std::string> Swapped;  // cleaned relative paths, in manifest order
  std::string BackupDir;             // as returned by the path check
};

[[nodiscard]] Outcome<ApplyResult> ApplyStagedUpdate(const std::string& root,
                                                     std::string_view signingKey,
                                                     std::string_view expectedChannel,
                                                     std::string_view expectedTarget,
                                                     std::string_view supervisor);

// The per-file swap; `backupRoot` empty selects R/.selfupdate-backup.
[[nodiscard]] Outcome<ApplyResult> applyUpdateTo(const std::string& stagingDir, const Manifest& m,
                                                 const std::string& root,
                                                 const std::string& backupRoot,
                                                 const std::string& backupDir, bool verifyFirst);

// Every staged file present, of the manifest's size and SHA-256.
[[nodiscard]] Outcome<void> verifyStagedInRoot(const std::string& root,
                                               const std::string& stagingDir, const Manifest& m);

// Directories ordered longest path first (children before their parents).
void deepestDirFirst(std::vector<std::string>& dirs);

// Reads "manifest.json" of the staging directory named by the state, after the anchored
// checks ("state staging directory", "staged manifest"); returns its bytes.
[[nodiscard]] Outcome<std::string> readStagedManifest(const std::string& realRoot,
                                                      const std::string& stateStagingDir,
                                                      std::string* stagingDir);

// "[a b c]", as the apply messages list paths: the first kListedPaths of them, each shown
// through text::clip(), then " ... and <n> more" for the rest ("[a b c ... and 1997 more]"),
// so a failure line stays a few KiB however many files were rolled back.
inline constexpr std::size_t kListedPaths = 3;
[[nodiscard]] std::string pathListText(const std::vector<std::string>& paths);

}  // namespace vorlane::selfupdate
