// Durable file primitives: every change the engine makes under the install root goes
// through these, so a changed file is at every moment wholly old or wholly new, and the
// change is on stable storage when the call succeeds.
//
// Temporaries:
//   JSON record:   "<path>.tmp-<pid>-<nanoseconds>" beside it        (0600, created exclusively)
//   file copy:     "<temporary folder>/rollback-tmp-<pid>-<nanoseconds>" (caller's mode, created
//                  exclusively)
// A copy's temporary folder is the caller's own, a folder where only the engine writes, on
// the destination's file system (apply and rollback use kCopyTemporaryDirName in the
// attempt's backup directory): nothing is ever created or removed beside a live file but
// the file itself, so a product file under any name is left alone. When a name is taken
// (another thread in the same clock tick, or another writer), "-2", "-3", ... is appended
// until a free one is found. A temporary is removed on every exit path once this call
// created it; a name that already existed (another writer's) is never removed. A process
// that dies between creating and renaming a temporary leaves it behind: a copy's in its
// temporary folder, where removeLeftoverCopies() finds it, a JSON record's beside the
// record, where it stays. Final opens do not follow symbolic links.
//
// Failures: anchored-check refusals are engine errors (labels "atomic JSON destination",
// "durable copy source", "durable copy destination", "durable copy temporary directory",
// "durable copy temporary file", "durable remove destination"); everything else (JSON
// encoding, mkdir, open, write, sync, close, rename, unlink) is passed up unchanged. A
// failure before the rename leaves the destination untouched; a directory-sync failure, or a
// failed re-check, after the rename is reported although the new content is in place. No
// locks; any thread, several processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "selfupdate/error.h"
#include "selfupdate/fs.h"

namespace vorlane::selfupdate {

// The word of a file copy's temporary name.
inline constexpr std::string_view kCopyWord = "rollback-tmp";

// The folder, inside an apply's backup directory, that holds the temporaries of the copies
// made for that apply and its rollbacks. Top-level names beginning with ".selfupdate-" are
// the updater's own (reserved_paths.h), so no backup of a manifest file lies there.
inline constexpr std::string_view kCopyTemporaryDirName = ".selfupdate-copies";

// "<dest><word>-<pid>-<nanoseconds>", from the seam's process id and clock.
[[nodiscard]] std::string temporaryName(std::string_view dest, std::string_view word);

// Removes what copies killed before their rename left in the temporary folder `tempDir`
// (anchored under `root`, not created): the regular files named
// "rollback-tmp-<pid>-<nanoseconds>" (or with a "-<n>" suffix) owned by this process's
// user; nothing else, and no symbolic link. Reads that one folder, which holds nothing but
// such leftovers. Only for a caller that knows no copy through `tempDir` is under way:
// rollback, which holds the update lock exclusively, calls it before it copies anything.
// Best effort: a folder that is missing or cannot be listed, or a file that cannot be
// removed, is left as it is.
void removeLeftoverCopies(const std::string& root, const std::string& tempDir);

// Compact JSON, no trailing newline; parent directories made (0755); temp, write, sync,
// close, rename, then the parent directory synced. A non-null `replaced` is set to true the
// moment the rename has put the new file in place, before anything that may still fail or
// throw (a caller that must not undo what the new file names reads it on every exit).
[[nodiscard]] Outcome<void> writeJSONAtomic(const std::string& path, const json::Record& value,
                                            bool* replaced = nullptr);
[[nodiscard]] Outcome<void> writeJSONAtomic(const std::string& path, const json::Object& value);

// Anchored check ("atomic JSON destination", parents created), writeJSONAtomic, then the
// check again without creating. Takes the record over and frees it leaves first.
[[nodiscard]] Outcome<void> writeJSONAtomicSecure(const std::string& root,
                                                  const std::string& pathValue, json::Record value,
                                                  bool* replaced = nullptr);

// Ends a write to `file` whose data step gave `data`: syncs it (only after a good data
// step), always closes it, and returns the first failure among the three. A failed data
// step leaves the partial file closed without a flush.
[[nodiscard]] Outcome<void> finishWrite(File& file, Outcome<void> data);

// Opens `dir` read-only and syncs it; the close result is ignored.
[[nodiscard]] Outcome<void> syncDir(const std::string& dir);

// Copies `src` into the new file `dst` (created exclusively with `mode`, parents 0755),
// streaming, then syncs and closes it. First failure among copy, sync, close.
[[nodiscard]] Outcome<void> copyFile(const std::string& src, const std::string& dst, mode_t mode);

// Replaces `dst` with a copy of `src` through a synced temporary in `tempDir` and one
// rename; the result has `mode` (reduced by the umask), not the old file's. Source,
// destination, temporary folder (created when missing, 0755) and temporary are anchored
// under `root`; all but the folder are re-checked before the rename. `tempDir` must be on
// `dst`'s file system (a rename cannot cross one).
[[nodiscard]] Outcome<void> durableCopyReplace(const std::string& root, const std::string& src,
                                               const std::string& dst, mode_t mode,
                                               const std::string& tempDir);

// Removes an anchored regular file and syncs its directory; a missing file is success
// without a sync; a directory or symbolic link is refused by the anchored check.
[[nodiscard]] Outcome<void> durableRemove(const std::string& root, const std::string& pathValue);

// The engine's file hash: lower-case hex SHA-256 of the file's contents, streamed. Goes
// through the current hook (defaultSha256File unless a test replaced it).
using Sha256FileFn = Outcome<std::string> (*)(const std::string& path);
[[nodiscard]] Outcome<std::string> Sha256File(const std::string& path);
[[nodiscard]] Outcome<std::string> defaultSha256File(const std::string& path);
// Replaces the hook (nullptr restores the default); returns the previous one. Tests only.
Sha256FileFn setSha256File(Sha256FileFn fn);

}  // namespace vorlane::selfupdate
