// Staging: bringing a verified update's payloads into a new directory under the install
// root, verified by SHA-256 and size, with the manifest recorded beside them and the state
// set to "staged", so that a later apply (another process) finds a complete set.
//
// Layout under the resolved install root R:
//   R/.selfupdate-staging/v<safe version>-<ms>-<pid>[-<n>]/<cleaned path>   payloads
//   .../manifest.json                 the manifest as received, written last (0600)
// The directory is created exclusively: a name already taken (same version, process and
// millisecond) gets the first free suffix "-2", "-3", ... so two stagings never share one.
// Staging never touches live files and never removes earlier staging directories; on any
// failure after its directory was made (running out of memory included), that directory is
// removed again, unless the state record naming it is already in place: a staging ends
// with its record and the directory it names, or with neither. Removal first renames the
// directory to "<staging root>/.discarded-<name>"; should removing it then run out of
// memory, the next staging in that staging root removes such folders (of this process's
// user, not links) before it begins.
//
// A manifest whose live destinations apply would refuse is refused before anything is made:
// each entry's live path gets apply's anchored check ("live update destination"), with the
// directories apply would create taken as still missing, so a path through a symbolic link
// or a non-directory, or ending on a link or a non-regular file, fails with that check's
// message (paths.h). Such an update could only end in "apply_failed".
//
// Each download is capped at the entry's declared size: a source that proves longer stops
// there and fails with "size mismatch for %s: manifest says %d" before any checksum.
//
// Failures: manifest verification and validation, anchored-path refusals, checksum and size
// mismatches, refused payload sources and manifest paths that land on the updater's own
// files are engine errors; file-system and transport failures are passed up unchanged, and
// so is running out of memory in StageTrustedUpdate ("stage update: cannot allocate
// memory"), which never throws. A record in which an apply is unresolved ("applying",
// "apply_failed") is never replaced: staging refuses with "unresolved prior update state
// <phase>" before touching anything, and so is a record that cannot be read (the failure
// of state.h's ReadState). The manifest path in the mismatch messages is shown through
// text::clip(). Stagings share the update lock (update_lock.h), so
// they may run concurrently on several threads and processes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "selfupdate/error.h"
#include "selfupdate/manifest.h"

namespace vorlane::selfupdate {

struct StageResult {
  std::string Version;             // the manifest's version, unchanged
  std::string StagingDir;          // under the resolved install root
  std::vector<std::string> Files;  // cleaned relative paths, in manifest order
};

// Verifies `m` against the key, channel and target, then stages it with the record kept.
[[nodiscard]] Outcome<StageResult> StageTrustedUpdate(const Manifest& m, const std::string& root,
                                                      const std::string& stagingRoot,
                                                      std::chrono::milliseconds timeout,
                                                      std::string_view signingKey,
                                                      std::string_view expectedChannel,
                                                      std::string_view expectedTarget);

// `stagingRoot` empty selects R/.selfupdate-staging; a given one must lie inside it.
// `recordState` enables the size comparison, "manifest.json" and the state record.
[[nodiscard]] Outcome<StageResult> stageUpdate(const Manifest& m, const std::string& root,
                                               const std::string& stagingRoot,
                                               std::chrono::milliseconds timeout, bool recordState);

// "v" + the version with unsafe characters replaced + "-<ms>-<pid>".
[[nodiscard]] std::string stagingDirName(std::string_view version, int64_t milliseconds,
                                         int64_t pid);

}  // namespace vorlane::selfupdate
