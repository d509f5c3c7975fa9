/*
 * Tests how the update state record is written, read and settled. `writeState` stores a compact
 * JSON record with a fixed key order, mode 0600 and a time in seconds. `ReadState` treats only a
 * missing file as no state. Unreadable, malformed, oversized, swapped or non-regular records fail,
 * and `GetStatus` and `StageBlocked` pass that failure on. A table of cases drives `StageBlocked`
 * and `ReconcileState`, which turn restart-pending records into `idle` with a reconciliation word
 * depending on the running version. The last tests show that settlement waits for the lock and
 * uses the record as it stands under it.
 */
#include "selfupdate/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/failing_new.h"
#include "selfupdate/fs.h"
#include "selfupdate/support/held_lock.h"
#include "selfupdate/support/read_record.h"
#include "selfupdate/support/scratch_dir.h"
#include "selfupdate/support/test_name.h"

namespace vorlane::selfupdate {
namespace {

using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

// Dereferences the encode result, so it is only for states known to encode.
std::string encoded(const State& s) { return *json::encode(stateRecord(s)); }

TEST(StateRecord, FixedKeyOrderAndEmptyOptionalKeysLeftOut) {
  State s;
  s.SchemaVersion = 1;
  s.Phase = "staged";
  s.FileCount = 0;
  s.UpdatedAt = 42;
  EXPECT_EQ(encoded(s),
            R"({"schema_version":1,"phase":"staged","version":"","channel":"","target":"",)"
            R"("manifest_sha256":"","file_count":0,"updated_at":42})");
  s.Version = "1.2.0";
  s.Channel = "stable";
  s.Target = "macos-arm64";
  s.ManifestSHA256 = "ab";
  s.StagingDir = "/r/.selfupdate-staging/v<1>";
  s.BackupDir = "/r/b";
  s.Supervisor = "launchd";
  s.FileCount = 3;
  s.Reconciled = "superseded";
  EXPECT_EQ(encoded(s),
            R"({"schema_version":1,"phase":"staged","version":"1.2.0","channel":"stable",)"
            R"("target":"macos-arm64","manifest_sha256":"ab",)"
            R"("staging_dir":"/r/.selfupdate-staging/v\u003c1\u003e","backup_dir":"/r/b",)"
            R"("supervisor":"launchd","file_count":3,"updated_at":42,"reconciled":"superseded"})");
}

// With the clock fixed at 1'700'000'000'999'999'999, `UpdatedAt` becomes 1700000000. The fraction
// is dropped, not rounded up. `writeState` also sets `SchemaVersion` to 1 in the caller's state.
TEST(WriteState, CompactFileWithSchemaAndTimeAndMode0600) {
  ScratchDir dir;
  InjectingFileSystem fs;
  fs.setIdentity(77, 1'700'000'000'999'999'999);
  ScopedFileSystem scoped(fs);
  State s;
  s.Phase = "idle";
  s.Version = "";
  ASSERT_TRUE(writeState(dir.path(), s));
  EXPECT_EQ(s.SchemaVersion, 1);
  EXPECT_EQ(s.UpdatedAt, 1'700'000'000);
  std::string text = readFile(dir / ".selfupdate-state.json");
  EXPECT_EQ(text, R"({"schema_version":1,"phase":"idle","version":"","channel":"","target":"",)"
                  R"("manifest_sha256":"","file_count":0,"updated_at":1700000000})");
  EXPECT_EQ(testing::permissions(dir / ".selfupdate-state.json"), 0600u);
  // Reading the record back and writing it again must work. Afterwards only the state file is in
  // the directory, with no temporary file left behind.
  State again = testing::readRecord(dir.path()).value();
  ASSERT_TRUE(writeState(dir.path(), again));
  EXPECT_EQ(again.UpdatedAt, s.UpdatedAt);  // two writes within one second
  EXPECT_EQ(testing::listDir(dir.path()), std::vector<std::string>{".selfupdate-state.json"});
}

// `none` starts out holding a value, so clearing it is what shows a missing record reads as
// success with no state.
TEST(ReadState, OnlyAMissingRecordIsNoState) {
  ScratchDir dir;
  std::optional<State> none = State{};
  auto read = ReadState(dir.path(), none);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(none);
  Status st = GetStatus(dir.path(), "0.1.3");
  EXPECT_FALSE(st.UpdateState);
  EXPECT_EQ(st.UpdateStateError, "");
  EXPECT_FALSE(StageBlocked(dir.path(), "0.1.3").blocked);
}

// A record that exists but cannot be read may be an unresolved apply's: taking it for no
// record would let the update check stage over it and lose the backup it names.
TEST(ReadState, ARecordThatCannotBeReadIsAFailureNotNoState) {
  ScratchDir dir;
  const std::string path = dir / ".selfupdate-state.json";
  const std::string prefix = "update state " + path + " cannot be read: ";
  // For each unreadable record, the helper checks the whole chain. The read fails and clears its
  // output, and the message has the path prefix and the given cause. `GetStatus` shows no state
  // but the same error, and `StageBlocked` blocks with a reason containing it. An empty cause
  // matches any message.
  auto expectUnreadable = [&](const std::string& what, std::string_view cause) {
    std::optional<State> record = State{};
    auto read = ReadState(dir.path(), record);
    ASSERT_FALSE(read) << what;
    EXPECT_FALSE(record) << what;
    EXPECT_TRUE(read.error().message.starts_with(prefix)) << what << ": " << read.error().message;
    EXPECT_NE(read.error().message.find(cause), std::string::npos) << read.error().message;
    Status st = GetStatus(dir.path(), "0.1.3");
    EXPECT_FALSE(st.UpdateState) << what;
    EXPECT_EQ(st.UpdateStateError, read.error().message) << what;
    StageBlock block = StageBlocked(dir.path(), "0.1.3");
    EXPECT_TRUE(block.blocked) << what;
    EXPECT_NE(block.reason.find(read.error().message), std::string::npos) << block.reason;
  };

  // Malformed records: not JSON, a schema version given as a string, an array, trailing text, a
  // fractional file count, and an empty file.
  for (const char* bad : {"not json", R"({"schema_version":"1","phase":"staged"})", "[1]",
                          R"({"phase":"staged"} trailing)", R"({"file_count":1.5})", ""}) {
    writeFile(path, bad);
    expectUnreadable(bad, "");
  }

  writeFile(path, R"({"phase":"applied_restart_required","version":"0.2.0"})");
  {
    // Another user's 0600 record: the open is refused (CI runs as root, so through the seam).
    InjectingFileSystem fs;
    // Only the open of the state file fails, with EACCES; every other operation goes through.
    fs.failWhere([&](const InjectingFileSystem::Call& c) {
      return c.op == "open" && c.path.ends_with(".selfupdate-state.json") ? EACCES : 0;
    });
    ScopedFileSystem scoped(fs);
    expectUnreadable("permission denied", "permission denied");
  }
  {
    InjectingFileSystem fs;
    fs.failWhere([&](const InjectingFileSystem::Call& c) {
      return c.op == "read" && c.path.ends_with(".selfupdate-state.json") ? EIO : 0;
    });
    ScopedFileSystem scoped(fs);
    // The expected cause is the lowercase text for EIO.
    expectUnreadable("read error", "input/output error");
  }

  // A valid record that the symbolic-link racer will point the state path at.
  writeFile(dir / "real.json", R"({"phase":"staged"})");
  {
    // Swapped in between the anchored check and the open: a FIFO is never waited on (no
    // writer would ever come), a link never followed.
    const struct {
      const char* what;
      std::function<void()> swap;
      const char* cause;
    } races[] = {
        {"FIFO", [&] { ::mkfifo(path.c_str(), 0600); }, "update state is not a regular file: "},
        {"symbolic link", [&] { std::filesystem::create_symlink(dir / "real.json", path); },
         "too many levels of symbolic links"},
    };
    for (const auto& race : races) {
      InjectingFileSystem fs;
      // Each read's check finds a regular record; its open, the racer.
      fs.failWhere([&](const InjectingFileSystem::Call& c) {
        // On the check (lstat), the path is replaced by a valid regular record so the check
        // passes. On the open, the path is replaced by the racer, so the open sees something else.
        if (c.path.ends_with(".selfupdate-state.json") && (c.op == "lstat" || c.op == "open")) {
          std::filesystem::remove(c.path);
          if (c.op == "lstat") writeFile(c.path, R"({"phase":"staged"})");
          if (c.op == "open") race.swap();
        }
        return 0;
      });
      ScopedFileSystem scoped(fs);
      expectUnreadable(race.what, race.cause);
      // Removes the racer so the next race starts from an empty path.
      std::filesystem::remove(path);
    }
  }
  // Past any record the engine writes: refused as it stands, never read into memory.
  writeFile(path, "");
  // Grows the file to one byte past `kMaxEngineFileBytes` without writing content. It must be
  // refused by its size alone.
  std::filesystem::resize_file(path, kMaxEngineFileBytes + 1);
  expectUnreadable("too large", ": file too large");
  std::filesystem::remove(path);
  // Unlike the race, the link and the directory here are already in place before the read's check.
  std::filesystem::create_symlink(dir / "real.json", path);
  expectUnreadable("symbolic link", "");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  expectUnreadable("directory", "");
}

// Running out of memory while a record is read or decoded is said as such (ENOMEM kept),
// never as a record that does not decode.
TEST(ReadState, MemoryRunningOutIsSaidSo) {
  ScratchDir dir;
  State written;
  written.Phase = "staged";
  written.Version = "1.2.0";
  ASSERT_TRUE(writeState(dir.path(), written));
  // Fails the 1st, 2nd, 3rd, and later allocation in turn. The loop ends at the first run in which
  // the chosen allocation never came; that run must succeed and read the version.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    std::optional<State> s;
    std::optional<Outcome<void>> read;
    agent::testing::allowAllocationFailures();
    agent::testing::failAllocation(n);
    // A `bad_alloc` escaping `ReadState` is accepted; only a returned failure is checked below.
    try {
      read.emplace(ReadState(dir.path(), s));
    } catch (const std::bad_alloc&) {
      // Ends the read; the callers' own guards say memory ran out.
    }
    // No failure still pending means allocation `n` was reached and failed during this read.
    const bool failed = !agent::testing::allocationFailurePending();
    agent::testing::failAllocation(0);
    agent::testing::allowAllocationFailures(false);
    if (!failed) {
      ASSERT_TRUE(read && *read);
      EXPECT_EQ(s->Version, "1.2.0");
      break;
    }
    // Whenever the read returned a failure instead of throwing, the failure must be the
    // out-of-memory kind.
    if (read && !*read) {
      EXPECT_TRUE(isOutOfMemory(read->error())) << read->error().message;
    }
  }
}

// Keys are matched regardless of case and unknown keys are ignored. A foreign schema version of 7
// is kept as read, not refused. The duplicated phase key holds the same value both times, so which
// copy wins is not tested.
TEST(ReadState, LenientKeysAndForeignSchema) {
  ScratchDir dir;
  writeFile(dir / ".selfupdate-state.json",
            R"({"SCHEMA_VERSION":7,"Phase":"staged","VERSION":"1.0","unknown":{"x":1},)"
            R"("File_Count":4,"phase":"staged"})");
  auto s = testing::readRecord(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SchemaVersion, 7);
  EXPECT_EQ(s->Phase, "staged");
  EXPECT_EQ(s->Version, "1.0");
  EXPECT_EQ(s->FileCount, 4);
  // `StageBlocked` reads the same record and blocks on `staged`.
  EXPECT_EQ(StageBlocked(dir.path(), "0.1.3").reason, "unresolved prior update state staged");
  Status st = GetStatus(dir.path(), "0.1.3");
  // `GetStatus` derives the staging and backup roots from the install root.
  EXPECT_EQ(st.StagingRoot, dir.path() + "/.selfupdate-staging");
  EXPECT_EQ(st.BackupRoot, dir.path() + "/.selfupdate-backup");
  EXPECT_EQ(st.CurrentVersion, "0.1.3");
  ASSERT_TRUE(st.UpdateState);
  EXPECT_EQ(st.UpdateState->Phase, "staged");
}

// One table row: the recorded phase and version, the running version, the expected reconciliation
// word, and the expected block and reason.
struct LifecycleCase {
  const char* phase;
  const char* recorded;
  const char* running;
  const char* word;  // reconciliation word, "" when not settled
  bool blocked;
  const char* reason;
};

// gtest calls this to print a row in failure output. An empty version prints as `(none)`.
void PrintTo(const LifecycleCase& c, std::ostream* os) {
  *os << "phase \"" << c.phase << "\" for " << (*c.recorded ? c.recorded : "(none)") << ", running "
      << (*c.running ? c.running : "(none)");
}

class StateLifecycle : public ::testing::TestWithParam<LifecycleCase> {};

// Writes a full record, then asks `StageBlocked` with the running version. A settled record must
// become `idle` with the word and the running version, and keep every other field. An unsettled
// one must stay byte for byte the same.
TEST_P(StateLifecycle, ReconcileThenBlock) {
  const LifecycleCase& c = GetParam();
  ScratchDir dir;
  State s;
  s.Phase = c.phase;
  s.Version = c.recorded;
  s.Channel = "stable";
  s.ManifestSHA256 = std::string(64, 'a');
  s.StagingDir = "/r/s";
  s.BackupDir = "/r/b";
  s.Supervisor = "launchd";
  s.FileCount = 5;
  ASSERT_TRUE(writeState(dir.path(), s));
  const std::string before = readFile(dir / ".selfupdate-state.json");

  StageBlock block = StageBlocked(dir.path(), c.running);
  EXPECT_EQ(block.blocked, c.blocked);
  EXPECT_EQ(block.reason, c.reason);
  State after = testing::readRecord(dir.path()).value();
  if (std::string(c.word).empty()) {
    EXPECT_EQ(readFile(dir / ".selfupdate-state.json"), before) << "an unsettled file is untouched";
    // Reconciling again settles nothing either.
    EXPECT_EQ(*ReconcileState(dir.path(), c.running), "");
  } else {
    EXPECT_EQ(after.Phase, "idle");
    EXPECT_EQ(after.Reconciled, c.word);
    EXPECT_EQ(after.Version, c.running);
    EXPECT_EQ(after.StagingDir, "/r/s");
    EXPECT_EQ(after.BackupDir, "/r/b");
    EXPECT_EQ(after.Supervisor, "launchd");
    EXPECT_EQ(after.ManifestSHA256, std::string(64, 'a'));
    EXPECT_EQ(after.FileCount, 5);
    EXPECT_EQ(*ReconcileState(dir.path(), c.running), "") << "idle is never settled again";
  }
}

const char* const kRolledBackReason =
    "rolled back update 1.2.0 is still what this process serves; the rollback is unproven, "
    "operator review required";

// A recorded `1.2.0-rc1` against a running `1.2.0` counts as already running. A newer running
// version supersedes an applied update, while an older one still owes a restart. A rollback
// settles only when the running version differs from the rolled-back one. Unknown phases neither
// block nor settle.
INSTANTIATE_TEST_SUITE_P(
    Table, StateLifecycle,
    ::testing::Values(
        LifecycleCase{"applied_restart_required", "1.2.0", "1.2.0", "already_running", false, ""},
        LifecycleCase{"applied_restart_required", "1.2.0-rc1", "1.2.0", "already_running", false,
                      ""},
        LifecycleCase{"applied_restart_required", "1.2.0", "1.3.0", "superseded", false, ""},
        LifecycleCase{"applied_restart_required", "1.2.0", "1.1.9", "", true,
                      "applied update 1.2.0 still owes a restart"},
        LifecycleCase{"rolled_back_restart_required", "1.2.0", "1.1.9", "rolled_back", false, ""},
        LifecycleCase{"rolled_back_restart_required", "1.2.0", "1.2.0", "", true,
                      kRolledBackReason},
        LifecycleCase{"staged", "1.2.0", "0.1.3", "", true, "unresolved prior update state staged"},
        LifecycleCase{"applying", "1.2.0", "0.1.3", "", true,
                      "unresolved prior update state applying"},
        LifecycleCase{"apply_failed", "1.2.0", "0.1.3", "", true,
                      "unresolved prior update state apply_failed"},
        LifecycleCase{"idle", "1.2.0", "0.1.3", "", false, ""},
        LifecycleCase{"", "1.2.0", "0.1.3", "", false, ""},
        LifecycleCase{"something_else", "1.2.0", "0.1.3", "", false, ""},
        // An empty running version settles nothing.
        LifecycleCase{"applied_restart_required", "1.2.0", "", "", true,
                      "applied update 1.2.0 still owes a restart"},
        LifecycleCase{"staged", "1.2.0", "", "", true, "unresolved prior update state staged"},
        LifecycleCase{"idle", "1.2.0", "", "", false, ""}),
    [](const ::testing::TestParamInfo<LifecycleCase>& info) {
      // Test names are built from the phase, the recorded version and the running version, with
      // placeholders for empty values.
      const LifecycleCase& c = info.param;
      return testing::testName(std::string(*c.phase ? c.phase : "no phase") + " " + c.recorded +
                               " running " + (*c.running ? c.running : "none"));
    });

// Uses `ASSERT_TRUE` in a void helper, so callers wrap it in `ASSERT_NO_FATAL_FAILURE` to stop
// when the write fails.
void writeRecord(const ScratchDir& dir, const char* phase, const char* version) {
  State s;
  s.Phase = phase;
  s.Version = version;
  ASSERT_TRUE(writeState(dir.path(), s));
}

// Settling the record needs a rename. When that rename fails with EACCES, staging is blocked with
// the write error in the reason and the old record left in place.
TEST(StageBlocked, UnwritableStateBlocksWithTheWriteError) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(writeRecord(dir, "applied_restart_required", "1.2.0"));
  InjectingFileSystem fs;
  fs.failWhere([](const InjectingFileSystem::Call& c) { return c.op == "rename" ? EACCES : 0; });
  ScopedFileSystem scoped(fs);
  StageBlock block = StageBlocked(dir.path(), "1.2.0");
  EXPECT_TRUE(block.blocked);
  EXPECT_TRUE(block.reason.starts_with("cannot reconcile prior update state: rename "))
      << block.reason;
  EXPECT_NE(block.reason.find("permission denied"), std::string::npos) << block.reason;
  EXPECT_EQ(testing::readRecord(dir.path())->Phase, "applied_restart_required");
}

// A rollback holds the lock while it writes its own restart-pending record; a settlement
// read before that record must not overwrite it with "idle".
TEST(StageBlocked, NothingIsSettledWhileAnApplyOrRollbackHoldsTheLock) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(writeRecord(dir, "rolled_back_restart_required", "1.2.0"));
  const std::string before = readFile(dir / ".selfupdate-state.json");
  {
    // An exclusive hold on the root's lock, standing in for an apply or rollback in progress.
    testing::HeldLock held(dir.path(), LOCK_EX);
    ASSERT_TRUE(held.held());
    StageBlock block = StageBlocked(dir.path(), "0.1.3");
    EXPECT_TRUE(block.blocked);
    EXPECT_TRUE(
        block.reason.starts_with("cannot reconcile prior update state: another update "
                                 "apply, rollback or staging is in progress"))
        << block.reason;
    EXPECT_EQ(readFile(dir / ".selfupdate-state.json"), before);
  }
  // Once the lock is released, the same record settles as `rolled_back` because the running 0.1.3
  // differs from 1.2.0.
  EXPECT_EQ(*ReconcileState(dir.path(), "0.1.3"), "rolled_back") << "settled once the lock is free";
}

// A rollback may write its record between the settlement's first read and its lock: what
// is settled is the record as it stands under the lock, never the one read before.
TEST(StageBlocked, SettlingReReadsTheRecordUnderTheLock) {
  // The hook rewrites the record at the moment of locking. The record read before the lock,
  // applied at 1.2.0 with 1.2.0 running, would settle as `already_running`. The one under the lock
  // is a rollback of 1.2.0 while 1.2.0 runs, which settles nothing, so the word is empty and the
  // rewritten record stays untouched.
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(writeRecord(dir, "applied_restart_required", "1.2.0"));
  State rolledBack;
  rolledBack.Phase = "rolled_back_restart_required";
  rolledBack.Version = "1.2.0";
  rolledBack.UpdatedAt = 7;
  const std::string theirs = encoded(rolledBack);
  InjectingFileSystem fs;
  fs.failWhere([&](const InjectingFileSystem::Call& c) {
    if (c.op == "lock") writeFile(dir / ".selfupdate-state.json", theirs);
    return 0;
  });
  ScopedFileSystem scoped(fs);
  auto word = ReconcileState(dir.path(), "1.2.0");
  ASSERT_TRUE(word) << word.error().message;
  EXPECT_EQ(*word, "") << "settled the record read before the lock";
  EXPECT_EQ(readFile(dir / ".selfupdate-state.json"), theirs);
}

}  // namespace
}  // namespace vorlane::selfupdate
