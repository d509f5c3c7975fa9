// The update state: the engine's only memory across calls and processes.
//
// One JSON file, "<root>/.selfupdate-state.json", holds a State record written compactly
// with the keys in field order ("staging_dir", "backup_dir", "supervisor" and "reconciled"
// left out when empty). It is only ever replaced whole, through writeJSONAtomicSecure, so
// a reader sees the previous record or the next one. Apply and rollback hold the update lock
// (update_lock.h) around their read, decide and write; staging holds it shared from its last
// check to its record, and ReconcileState while it re-reads and settles, so none of them
// replaces a record an apply or rollback writes mid-run; between stagings the last rename
// wins.
//
// Only a missing record reads as no state. A record that exists but cannot be checked, read
// or decoded (another user's 0600 file, a directory or link at its name, a FIFO or device
// put there after the check, which is never waited on, a file of more than
// kMaxEngineFileBytes, malformed text) is a failure, never taken for "no record": staging
// over it would lose the backup it names.
// writeState passes the durable writer's failure up unchanged. ReconcileState reports an
// unreadable record, a write failure, and the update lock refused or unusable when there is
// something to settle (StageBlocked then reports staging blocked, with that failure in its
// reason); StageBlocked never fails. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "selfupdate/error.h"

namespace vorlane::selfupdate {

inline constexpr std::string_view kStateFileName = ".selfupdate-state.json";
inline constexpr std::string_view kStagingTreeName = ".selfupdate-staging";
inline constexpr std::string_view kBackupTreeName = ".selfupdate-backup";

namespace phases {
inline constexpr std::string_view kStaged = "staged";
inline constexpr std::string_view kApplying = "applying";
inline constexpr std::string_view kAppliedRestartRequired = "applied_restart_required";
inline constexpr std::string_view kApplyFailed = "apply_failed";
inline constexpr std::string_view kRolledBackRestartRequired = "rolled_back_restart_required";
inline constexpr std::string_view kIdle = "idle";
}  // namespace phases

namespace reconciled {
inline constexpr std::string_view kAlreadyRunning = "already_running";
inline constexpr std::string_view kSuperseded = "superseded";
inline constexpr std::string_view kRolledBack = "rolled_back";
}  // namespace reconciled

struct State {
  int64_t SchemaVersion = 0;
  std::string Phase;
  std::string Version;
  std::string Channel;
  std::string Target;
  std::string ManifestSHA256;
  std::string StagingDir;
  std::string BackupDir;
  std::string Supervisor;
  int64_t FileCount = 0;
  int64_t UpdatedAt = 0;
  std::string Reconciled;
};

struct Status {
  std::string Root;
  std::string CurrentVersion;
  std::string StagingRoot;
  std::string BackupRoot;
  std::optional<State> UpdateState;
  std::string UpdateStateError;         // why the record could not be read; empty when it could
  bool UpdateStateOutOfMemory = false;  // reading it ran out of memory (isOutOfMemory())
};

// Plain lexical joins of the root with the fixed names.
[[nodiscard]] std::string StatePath(std::string_view root);
[[nodiscard]] std::string DefaultStagingRoot(std::string_view root);
[[nodiscard]] std::string DefaultBackupRoot(std::string_view root);

// The record as written to the file and reported by the status endpoint. Running out of
// memory throws std::bad_alloc with nothing built left behind.
[[nodiscard]] json::Record stateRecord(const State& s);
// Lenient decoding: keys matched without regard to case, unknown keys ignored, missing
// keys zero; a wrong JSON type fails the whole value (passed-up reader error).
[[nodiscard]] Outcome<State> decodeState(std::string_view text);

// Sets `state` to the record, or to none when there is no file at its name. Any other
// failure (the anchored check, the read, the decoding) keeps its kind and errno, its message
// prefixed with "update state <path> cannot be read: ", and leaves `state` none. (An
// out-parameter: an Outcome of the optional would keep its flag in the optional's padding.)
[[nodiscard]] Outcome<void> ReadState(const std::string& root, std::optional<State>& state);
// Sets SchemaVersion to 1 and UpdatedAt to now (whole Unix seconds) in `s`, then writes it;
// `replaced` as for writeJSONAtomic (durable.h).
[[nodiscard]] Outcome<void> writeState(const std::string& root, State& s, bool* replaced = nullptr);

[[nodiscard]] Status GetStatus(const std::string& root, const std::string& currentVersion);

// Settles a restart-pending record against the running version: the reconciliation word
// written with phase "idle", or empty when nothing was settled.
[[nodiscard]] Outcome<std::string> ReconcileState(const std::string& root,
                                                  const std::string& runningVersion);

struct StageBlock {
  bool blocked = false;
  std::string reason;  // empty when not blocked; the record's version in it through text::clip()
  // The record could not be read (the reason is ReadState's failure): an error to report,
  // where the other reasons are the record's own word against staging.
  bool unreadable = false;
};
[[nodiscard]] StageBlock StageBlocked(const std::string& root, const std::string& runningVersion);

// True for the phases in which an apply has touched, or may have touched, live files and
// only the record still knows the way back ("applying", "apply_failed").
[[nodiscard]] bool isUnresolvedApply(std::string_view phase);

}  // namespace vorlane::selfupdate
