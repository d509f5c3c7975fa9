// Rollback: putting back every file that an apply replaced or added.
//
// Runs only in a separate process started by the outside supervisor, on one thread, and
// restarts nothing. Accepts the phases "applying", "applied_restart_required" and
// "apply_failed", re-verifies the staged manifest against the state, then decides per
// manifest file, in manifest order:
//   backup present                          -> copied back with the backup's mode, counted
//   listed in .absent.json                  -> live file removed (already missing counts)
//   live status unreadable / hash fails     -> that error
//   phase "applied_restart_required", or
//   live file already is the new version    -> "rollback backup/absence receipt missing for %s"
//                                              (%s: the cleaned path through text::clip())
//   otherwise (apply never reached it)      -> left alone, not counted
// The live path gets its anchored check ("rollback live destination") once the backup and
// the receipt are known: its refusal ends the rollback for a file that has a backup or a
// receipt entry and in phase "applied_restart_required", while a failed or interrupted
// apply's file with neither is left alone even where its live path is refused (a path
// through a symbolic link, say, which apply refused too).
// A copy back passes through a temporary in the backup directory's copy folder
// (kCopyTemporaryDirName, durable.h), never beside the live file; before the first file,
// the temporaries that a killed apply or rollback left in that folder are removed.
// Then records "rolled_back_restart_required" with the number of files handled and
// returns their cleaned paths (an empty list when none). Any failure ends the call with no
// state written; running it again repeats the same work and ends in the same place. The
// backups, the receipt and the staging tree are never changed; the copy folder (made when
// missing) and its temporaries are all that rollback writes in the backup directory.
//
// Engine-worded failures are engine errors; file-system failures are passed up unchanged.
// Like apply, rollback holds the update lock (update_lock.h) exclusively from before its phase
// check to its record, and is refused at once, changing nothing, while another holds it. A
// state record that cannot be read refuses the rollback with that failure (state.h).
// Running out of memory is a failure like any other (outOfMemory(), error.h), never an
// exception out of RollbackUpdate.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "selfupdate/error.h"

namespace vorlane::selfupdate {

[[nodiscard]] Outcome<std::vector<std::string>> RollbackUpdate(const std::string& root,
                                                               std::string_view signingKey,
                                                               std::string_view expectedChannel,
                                                               std::string_view expectedTarget,
                                                               std::string_view supervisor);

}  // namespace vorlane::selfupdate
