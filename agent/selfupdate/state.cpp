/*
 * Keeps the update state record: it builds and decodes the record's JSON, reads it through the
 * anchored path check and writes it through the durable writer. It also decides from the record
 * whether a restart-pending update can be settled and whether staging may begin. Every read goes
 * through ReadState, so a missing file means no state and any other failure is reported instead of
 * being taken for none. ReconcileState decides once without the lock, then takes the shared update
 * lock, reads the record again and writes only if it still needs settling. StageBlocked calls
 * ReconcileState before judging the record's phase.
 */
#include "selfupdate/state.h"

#include "base/text.h"
#include "selfupdate/durable.h"
#include "selfupdate/fs.h"
#include "selfupdate/paths.h"
#include "selfupdate/update_lock.h"
#include "selfupdate/version.h"

namespace vorlane::selfupdate {

std::string StatePath(std::string_view root) { return joinPath(root, kStateFileName); }
std::string DefaultStagingRoot(std::string_view root) { return joinPath(root, kStagingTreeName); }
std::string DefaultBackupRoot(std::string_view root) { return joinPath(root, kBackupTreeName); }

json::Record stateRecord(const State& s) {
  // Built in place into reserved room, so that running out of memory part-way frees what was
  // built leaves first (json::makeObject()) instead of through the library's destructor.
  return json::makeObject<json::Record>([&](json::Record& r) {
    r.get_ref<json::Record::object_t&>().reserve(12);
    r["schema_version"] = s.SchemaVersion;
    r["phase"] = s.Phase;
    r["version"] = s.Version;
    r["channel"] = s.Channel;
    r["target"] = s.Target;
    r["manifest_sha256"] = s.ManifestSHA256;
    // Empty optional fields get no key at all; decodeState reads a missing key back as empty, so
    // the round trip keeps the State unchanged.
    if (!s.StagingDir.empty()) r["staging_dir"] = s.StagingDir;
    if (!s.BackupDir.empty()) r["backup_dir"] = s.BackupDir;
    if (!s.Supervisor.empty()) r["supervisor"] = s.Supervisor;
    r["file_count"] = s.FileCount;
    r["updated_at"] = s.UpdatedAt;
    if (!s.Reconciled.empty()) r["reconciled"] = s.Reconciled;
  });
}

Outcome<State> decodeState(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return passedError(doc.error());
  json::ReleaseOnExit release(*doc);
  State s;
  // A top-level JSON null decodes to an all-zero State, which ReadState then hands back as a
  // present record with an empty phase.
  if (doc->is_null()) return s;
  if (!doc->is_object()) {
    return passedError("json: cannot unmarshal " + std::string(doc->type_name()) +
                       " into the update state");
  }
  const json::Record& o = *doc;
  vorlane::Status status =
      json::readInt64(json::find(o, "schema_version"), "schema_version", s.SchemaVersion);
  // Once a key fails, `status` stays failed and the lambdas read no further keys, so the error
  // returned names the first key that failed.
  auto str = [&](std::string_view key, std::string& out) {
    if (status) status = json::readString(json::find(o, key), key, out);
  };
  auto num = [&](std::string_view key, int64_t& out) {
    if (status) status = json::readInt64(json::find(o, key), key, out);
  };
  str("phase", s.Phase);
  str("version", s.Version);
  str("channel", s.Channel);
  str("target", s.Target);
  str("manifest_sha256", s.ManifestSHA256);
  str("staging_dir", s.StagingDir);
  str("backup_dir", s.BackupDir);
  str("supervisor", s.Supervisor);
  num("file_count", s.FileCount);
  num("updated_at", s.UpdatedAt);
  str("reconciled", s.Reconciled);
  if (!status) return passedError(status.error());
  return s;
}

namespace {

// The cause's kind and code are kept under the new prefix, so callers such as GetStatus can still
// test isOutOfMemory() on the result.
std::unexpected<Failure> unreadable(const std::string& path, const Failure& cause) {
  return std::unexpected<Failure>(Failure{
      cause.kind, "update state " + path + " cannot be read: " + cause.message, cause.code});
}

}  // namespace

Outcome<void> ReadState(const std::string& root, std::optional<State>& state) {
  // Cleared first, so every failure below leaves the caller with no record.
  state.reset();
  const std::string path = StatePath(root);
  // A symbolic link or a non-file at the record's name fails here, before anything is read.
  auto checked = securePath(root, path, labels::kUpdateState, false, FinalType::File);
  if (!checked) return unreadable(path, checked.error());
  auto text = readRegularFile(*checked, labels::kUpdateState);
  if (!text) {
    // Only a missing file counts as having no record; any other read failure is reported.
    if (isNotExist(text.error())) return {};
    return unreadable(path, text.error());
  }
  auto decoded = decodeState(*text);
  if (!decoded) return unreadable(path, decoded.error());
  state = std::move(*decoded);
  return {};
}

Outcome<void> writeState(const std::string& root, State& s, bool* replaced) {
  s.SchemaVersion = 1;
  // Whole seconds by truncation: 2'500'000'000 ns gives 2.
  s.UpdatedAt = fileSystem().nowNanoseconds() / 1'000'000'000;
  // The path first: once built, the record is handed over with nothing left that throws,
  // so the writer's leaves-first release is what frees it.
  const std::string path = StatePath(root);
  return writeJSONAtomicSecure(root, path, stateRecord(s), replaced);
}

Status GetStatus(const std::string& root, const std::string& currentVersion) {
  Status status{root, currentVersion, DefaultStagingRoot(root), DefaultBackupRoot(root), {}, {}};
  // A failed read does not fail the status: its message and an out-of-memory flag are reported
  // next to the roots.
  if (auto read = ReadState(root, status.UpdateState); !read) {
    status.UpdateStateOutOfMemory = isOutOfMemory(read.error());
    status.UpdateStateError = std::move(read.error().message);
  }
  return status;
}

namespace {

// The word that settles `s` for a process running `running`, or empty.
std::string_view settlement(const State& s, const std::string& running) {
  // Example for a record at version 1.2.3: running 1.2.3 gives "already_running", running 1.3
  // gives "superseded", running 1.2 gives empty (left unsettled). A rolled-back record at 2.0 is
  // settled by running 1.9 but not by running 2.0.
  if (s.Phase == phases::kAppliedRestartRequired) {
    if (VersionsEqual(s.Version, running)) return reconciled::kAlreadyRunning;
    if (IsNewerVersion(running, s.Version)) return reconciled::kSuperseded;
    return {};
  }
  if (s.Phase == phases::kRolledBackRestartRequired && !VersionsEqual(s.Version, running)) {
    return reconciled::kRolledBack;
  }
  return {};
}

}  // namespace

Outcome<std::string> ReconcileState(const std::string& root, const std::string& runningVersion) {
  std::optional<State> s;
  if (auto read = ReadState(root, s); !read) return forward(read.error());
  if (!s || runningVersion.empty()) return std::string();
  // Deciding once without the lock means a record with nothing to settle never takes it, so a
  // refused lock only matters when a write is due.
  if (settlement(*s, runningVersion).empty()) return std::string();
  // A rollback that runs meanwhile writes its own restart-pending record; settling the one
  // read before it would overwrite that record with "idle". So settle only under the lock,
  // from the record as it stands then.
  auto R = securePath(root, root, labels::kStaging, false, FinalType::Dir);
  if (!R) return forward(R.error());
  auto lock = lockUpdates(*R, LockMode::Shared);
  if (!lock) return forward(lock.error());
  // The decision is made again on the record as it stands under the lock; an apply or rollback may
  // have replaced it since the first read.
  if (auto read = ReadState(*R, s); !read) return forward(read.error());
  if (!s) return std::string();
  State& settled = *s;
  std::string_view word = settlement(settled, runningVersion);
  if (word.empty()) return std::string();
  // Only the phase, version and reconciliation word change; staging and backup directories and the
  // other fields stay as read.
  settled.Phase = phases::kIdle;
  settled.Version = runningVersion;
  settled.Reconciled = word;
  if (auto written = writeState(root, settled); !written) return forward(written.error());
  return std::string(word);
}

StageBlock StageBlocked(const std::string& root, const std::string& runningVersion) {
  std::optional<State> s;
  // A record that is already unreadable blocks staging with the unreadable flag set, before any
  // settling is tried.
  if (auto first = ReadState(root, s); !first) return {true, first.error().message, true};
  auto word = ReconcileState(root, runningVersion);
  if (!word) {
    // A record that turned unreadable meanwhile is that failure, not a reconciling one.
    if (auto again = ReadState(root, s); !again) return {true, again.error().message, true};
    return {true, "cannot reconcile prior update state: " + word.error().message};
  }
  // A settled record is now "idle", so nothing in it blocks staging.
  if (!word->empty()) return {};
  // Read again so that the phase is judged on the record left after reconciling.
  if (auto read = ReadState(root, s); !read) return {true, read.error().message, true};
  if (!s) return {};
  // An earlier staging that no apply has taken yet blocks a new one, just as an unresolved apply
  // does.
  if (s->Phase == phases::kStaged || isUnresolvedApply(s->Phase)) {
    return {true, "unresolved prior update state " + s->Phase};
  }
  // A running version newer than the record would have been settled above; an older one is
  // blocked. For example, record 1.3 with 1.2 running gives "applied update 1.3 still owes a
  // restart".
  if (s->Phase == phases::kAppliedRestartRequired) {
    if (VersionsEqual(s->Version, runningVersion)) return {};
    return {true, "applied update " + text::clip(s->Version) + " still owes a restart"};
  }
  // Only a record whose version equals the running one gets here, since any other version would
  // have been settled as "rolled_back".
  if (s->Phase == phases::kRolledBackRestartRequired) {
    return {true, "rolled back update " + text::clip(s->Version) +
                      " is still what this process serves; the rollback is unproven, operator "
                      "review required"};
  }
  return {};
}

bool isUnresolvedApply(std::string_view phase) {
  return phase == phases::kApplying || phase == phases::kApplyFailed;
}

}  // namespace vorlane::selfupdate
