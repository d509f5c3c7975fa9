/*
 * Checks RollbackUpdate through the update sandbox: each test stages and applies a signed
 * manifest, may then damage a backup, the absence receipt, the recorded phase or a live file, and
 * rolls back. Results are judged by the returned list of rolled-back paths, tree snapshots against
 * the tree from before the apply, and the state record's phase and file count. Per file, a backup
 * is restored and a receipt lets a new file be removed; with neither, the phase and the live file
 * decide between refusing and leaving the file alone, and the refusals checked leave the phase as
 * it was.
 */
#include "selfupdate/rollback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "selfupdate/fs.h"
#include "selfupdate/support/quick_sync.h"
#include "selfupdate/support/sandbox_fixture.h"
#include "selfupdate/support/test_name.h"
#include "selfupdate/support/update_tree.h"

namespace vorlane::selfupdate {
namespace {

using testing::readFile;
using testing::UpdateSandbox;
using testing::writeFile;

class Rollback : public testing::SandboxTest {
 protected:
  // Both must succeed; call as ASSERT_NO_FATAL_FAILURE(stageAndApply(m, &applied)).
  void stageAndApply(const Manifest& m, ApplyResult* out = nullptr) {
    // Wrapped so a fatal failure while staging ends this helper before apply runs.
    ASSERT_NO_FATAL_FAILURE(stage(m));
    auto applied = sandbox.apply();
    ASSERT_TRUE(applied) << "apply failed: " << applied.error().message;
    if (out != nullptr) *out = std::move(*applied);
  }
  // Rewrites only the recorded phase, so a test can present the rollback with a phase the apply
  // did not leave, such as applying after an interrupted apply; a record must already exist.
  void setPhase(const std::string& phase) {
    std::optional<State> s = sandbox.state();
    ASSERT_TRUE(s) << "no state record to change";
    s->Phase = phase;
    ASSERT_TRUE(writeState(sandbox.root(), *s));
  }
};

// The returned list equals what the apply swapped, the tree matches the one before the apply,
// nothing outside the root changes, and the record keeps the backup directory and supervisor while
// its phase turns to rolled_back_restart_required.
TEST_F(Rollback, RestoresACompleteApply) {
  Manifest m = sandbox.manifest();
  const testing::TreeImage outside = sandbox.outsideImage();
  ApplyResult applied;
  ASSERT_NO_FATAL_FAILURE(stageAndApply(m, &applied));
  auto restored = sandbox.rollback();
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(*restored, applied.Swapped);
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree());
  EXPECT_EQ(sandbox.outsideImage(), outside);
  // Directories made for new files stay; the backup tree is untouched.
  EXPECT_TRUE(std::filesystem::is_directory(sandbox.root() + "/plugins/extra/deeper"));
  EXPECT_EQ(readFile(applied.BackupDir + "/agent"), "old agent binary");

  auto s = sandbox.state();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Phase, "rolled_back_restart_required");
  EXPECT_EQ(s->FileCount, 4);
  EXPECT_EQ(s->BackupDir, applied.BackupDir);
  EXPECT_EQ(s->Supervisor, "launchd");

  // The rolled-back phase no longer counts as an applied update, so a second rollback is refused.
  auto again = sandbox.rollback();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "no applied update is available to roll back");
}

TEST_F(Rollback, RefusalsTouchNothing) {
  // The supervisor must be exactly launchd: an empty value and a different letter case are refused
  // with one message.
  for (const char* supervisor : {"", "Launchd", "runit"}) {
    auto r = RollbackUpdate(sandbox.root(), testing::kKey, testing::kChannel, testing::kTarget,
                            supervisor);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "vorlane-agent rollback requires --supervisor launchd");
  }
  // Neither an empty root nor a staged but unapplied update counts as an applied one.
  EXPECT_EQ(sandbox.rollback().error().message, "no applied update is available to roll back");
  ASSERT_TRUE(sandbox.stage(sandbox.manifest()));
  EXPECT_EQ(sandbox.rollback().error().message, "no applied update is available to roll back");

  ASSERT_TRUE(sandbox.apply());
  State s = record();
  // A recorded hash that no longer matches the staged manifest is refused, and the snapshot taken
  // before shows nothing was touched.
  s.ManifestSHA256 = std::string(64, '0');
  ASSERT_TRUE(writeState(sandbox.root(), s));
  const testing::TreeImage before = testing::snapshot(sandbox.root(), true);
  EXPECT_EQ(sandbox.rollback().error().message, "rollback state does not match its manifest");
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), before);

  // An undecodable staged manifest is the JSON reader's failure, passed up as it came.
  writeFile(s.StagingDir + "/manifest.json", "{not json");
  // A staged manifest that is not JSON yields a non-engine error that is not wrapped in an engine
  // message, and again the tree and phase stay as they were.
  auto undecodable = sandbox.rollback();
  ASSERT_FALSE(undecodable);
  EXPECT_FALSE(undecodable.error().isEngine()) << undecodable.error().message;
  EXPECT_FALSE(undecodable.error().message.starts_with("staged manifest is invalid JSON"));
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), before);
  EXPECT_EQ(record().Phase, "applied_restart_required");
}

// Files are handled in manifest order: agent is put back before the missing backup of
// lib/core.dylib stops the walk, which leaves the core new and the phase applied.
TEST_F(Rollback, MissingBackupStopsWithEarlierFilesRestored) {
  ApplyResult applied;
  ASSERT_NO_FATAL_FAILURE(stageAndApply(sandbox.manifest(), &applied));
  std::filesystem::remove(applied.BackupDir + "/lib/core.dylib");
  auto r = sandbox.rollback();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "rollback backup/absence receipt missing for lib/core.dylib");
  EXPECT_EQ(readFile(sandbox.root() + "/agent"), "old agent binary");
  EXPECT_EQ(readFile(sandbox.root() + "/lib/core.dylib"), "new core");
  EXPECT_EQ(record().Phase, "applied_restart_required");
}

// Without the receipt, a file the apply added has nothing that allows removing it, so the rollback
// stops at the first such file.
TEST_F(Rollback, MissingReceiptStopsAtTheFirstNewFile) {
  ApplyResult applied;
  ASSERT_NO_FATAL_FAILURE(stageAndApply(sandbox.manifest(), &applied));
  std::filesystem::remove(applied.BackupDir + "/.absent.json");
  auto r = sandbox.rollback();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "rollback backup/absence receipt missing for Resources/deep/nested/new.txt");
}

TEST_F(Rollback, AfterAFailedApplyHandlesOnlyWhatApplyReached) {
  // The apply stops at the rename of its third file and puts the first two back itself.
  Manifest m = testing::signedManifest(
      "2.0.0", {{"agent", "n1"}, {"new/one", "n2"}, {"lib/core.dylib", "n3"}, {"late", "n4"}},
      sandbox.payloads());
  ASSERT_TRUE(sandbox.stage(m));
  {
    // The injecting file system wraps quick and is installed only inside the braces, so the
    // rollback below runs without it; only a rename out of the staging directory onto
    // lib/core.dylib fails.
    InjectingFileSystem fs(quick);
    fs.failWhere([](const InjectingFileSystem::Call& c) {
      bool swap = c.path.find("/.selfupdate-staging/") != std::string::npos;
      return c.op == "rename" && swap && c.path2.ends_with("/lib/core.dylib") ? EIO : 0;
    });
    ScopedFileSystem failing(fs);
    ASSERT_FALSE(sandbox.apply());
  }
  ASSERT_EQ(record().Phase, "apply_failed");
  auto r = sandbox.rollback();
  ASSERT_TRUE(r) << r.error().message;
  // The list holds the three files the apply reached, including the one whose rename failed, and
  // not late.
  EXPECT_EQ(*r, (std::vector<std::string>{"agent", "new/one", "lib/core.dylib"}));
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree());
  EXPECT_EQ(record().FileCount, 3);
}

// A manifest path through a link in the install root (a link to a folder, or a file that is
// a link), as an older agent staged it or as the link appeared after the staging: the apply
// refuses it and records "apply_failed", the rollback restores what the apply reached and
// leaves the linked path alone, and the next good update stages and applies.
TEST_F(Rollback, APathThroughALinkNeverLeavesTheEngineStuck) {
  namespace fs = std::filesystem;
  const std::string R = sandbox.root();
  // Refusal messages name the resolved root, so the expected texts are built from it.
  const std::string real = *realFileSystem().realpath(R);
  const struct {
    const char* entry;  // staged while a plain folder or file, then made a link
    const char* link;
    const char* target;
    const char* phase;  // what the rollback finds: as the apply left it, or interrupted
    std::string refusal;
  } cases[] = {
      {"lib2/core.dylib", "lib2", "lib", "apply_failed",
       "live update destination contains a symlink/reparse or non-directory component: " + real +
           "/lib2"},
      {"cfg.dat", "cfg.dat", "lib/core.dylib", "applying",
       "live update destination final destination is a symlink/reparse point: " + real +
           "/cfg.dat"},
  };
  int version = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string link = R + "/" + c.link;
    // A file entry gets a plain file and a folder entry a folder, so staging sees ordinary items;
    // both are swapped for links only after staging.
    if (std::string(c.link) == c.entry) {
      writeFile(link, "plain");
    } else {
      fs::create_directory(link);
    }
    Manifest m = testing::signedManifest(
        "2.0." + std::to_string(++version),
        {{"agent", "new agent"}, {c.entry, "linked bytes"}, {"late/new.txt", "late"}},
        sandbox.payloads());
    ASSERT_NO_FATAL_FAILURE(stage(m));
    fs::remove_all(link);
    fs::create_symlink(c.target, link);

    auto applied = sandbox.apply();
    ASSERT_FALSE(applied);
    // The apply swaps agent, refuses the linked entry, puts agent back and reports 1/1;
    // late/new.txt is never reached.
    EXPECT_EQ(applied.error().message, std::string("apply failed preparing ") + c.entry + " (" +
                                           c.refusal + "); rolled back 1/1: [agent]");
    EXPECT_EQ(record().Phase, "apply_failed");
    // The rollback is tried once with the phase the apply left and once with applying, as after an
    // interruption.
    ASSERT_NO_FATAL_FAILURE(setPhase(c.phase));

    auto restored = sandbox.rollback();
    ASSERT_TRUE(restored) << restored.error().message;
    // Only agent is rolled back; the linked path is left as it is.
    EXPECT_EQ(*restored, std::vector<std::string>{"agent"});
    EXPECT_EQ(record().Phase, "rolled_back_restart_required");
    EXPECT_EQ(record().FileCount, 1);
    EXPECT_EQ(testing::snapshot(R, true), sandbox.oldTree());
  }

  ASSERT_NO_FATAL_FAILURE(stage(
      testing::signedManifest("2.1.0", {{"lib/core.dylib", "good core"}}, sandbox.payloads())));
  auto good = sandbox.apply();
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(readFile(R + "/lib/core.dylib"), "good core");
  // lib2 is still the link to lib, so the good core shows through it: the engine moved on and the
  // link survived.
  EXPECT_EQ(readFile(R + "/lib2/core.dylib"), "good core");
}

// Without a status of the backup, whether the apply reached the file is not known: the
// refused live path still stops the rollback.
TEST_F(Rollback, ABackupThatCannotBeLookedAtKeepsTheLiveRefusal) {
  ApplyResult applied;
  ASSERT_NO_FATAL_FAILURE(stageAndApply(
      testing::signedManifest("3.0.0", {{"agent", "new"}}, sandbox.payloads()), &applied));
  ASSERT_NO_FATAL_FAILURE(setPhase("apply_failed"));
  // agent becomes a link to keep.txt, so restoring it would mean writing through a refused live
  // path.
  const std::string live = sandbox.root() + "/agent";
  std::filesystem::remove(live);
  std::filesystem::create_symlink("keep.txt", live);
  // The anchored check of the backup path reads its status first; the next read fails.
  InjectingFileSystem fs(quick);
  int reads = 0;
  fs.failWhere([&](const InjectingFileSystem::Call& c) {
    return c.op == "lstat" && c.path == applied.BackupDir + "/agent" && ++reads > 1 ? EIO : 0;
  });
  ScopedFileSystem failing(fs);
  auto r = sandbox.rollback();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "rollback live destination final destination is a symlink/reparse point: " +
                *realFileSystem().realpath(sandbox.root()) + "/agent");
  EXPECT_EQ(record().Phase, "apply_failed");
}

// One file, applied completely, then the backup, the receipt, the phase or the live file
// changed before the rollback decides.
struct DecisionCase {
  // Printed by PrintTo and turned into the generated test's name.
  const char* name;
  bool replaced;     // the file existed before the apply (so it has a backup)
  bool dropBackup;   // backup file deleted
  bool dropReceipt;  // receipt rewritten as []
  // Written over the record after the apply and before the rollback.
  const char* phase;
  const char* live;     // "new", "old", "same size", "other size", "missing", "dir", "link"
  const char* outcome;  // "restored", "removed", "left alone", or the error message ({root}:
                        // the resolved install root)
};

// Lets gtest show a case by name, phase and live state instead of raw bytes.
void PrintTo(const DecisionCase& c, std::ostream* os) {
  *os << c.name << " (" << c.phase << ", live " << c.live << ")";
}

class RollbackDecision : public Rollback, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(RollbackDecision, PerFile) {
  const DecisionCase& c = GetParam();
  // agent existed before the apply and so gets a backup; fresh.txt is new and is covered by the
  // receipt.
  const std::string path = c.replaced ? "agent" : "fresh.txt";
  const std::string newContent = "the new content";
  Manifest m = testing::signedManifest("3.0.0", {{path, newContent}}, sandbox.payloads());
  ApplyResult applied;
  ASSERT_NO_FATAL_FAILURE(stageAndApply(m, &applied));
  if (c.dropBackup) std::filesystem::remove(applied.BackupDir + "/" + path);
  // An empty receipt list drops fresh.txt from it while the file itself stays.
  if (c.dropReceipt) writeFile(applied.BackupDir + "/.absent.json", "[]");
  ASSERT_NO_FATAL_FAILURE(setPhase(c.phase));
  const std::string live = sandbox.root() + "/" + path;
  std::string l = c.live;
  if (l == "old") writeFile(live, "old agent binary");
  // Same size as the new content but different bytes.
  if (l == "same size") writeFile(live, std::string(newContent.size(), 'x'));
  if (l == "other size") writeFile(live, "short");
  if (l == "missing" || l == "dir") std::filesystem::remove(live);
  if (l == "dir") std::filesystem::create_directory(live);
  if (l == "link") {
    std::filesystem::remove(live);
    std::filesystem::create_symlink("keep.txt", live);
  }
  // Kept to prove a left-alone file is unchanged.
  const std::string before = readFile(live);

  auto r = sandbox.rollback();
  std::string outcome = c.outcome;
  if (outcome == "restored" || outcome == "removed" || outcome == "left alone") {
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    // A left-alone file is not counted: the list is empty and the file count is 0.
    bool counted = outcome != "left alone";
    EXPECT_EQ(*r, counted ? std::vector<std::string>{path} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(record().Phase, "rolled_back_restart_required") << c.name;
    EXPECT_EQ(record().FileCount, counted ? 1 : 0) << c.name;
    if (outcome == "restored") {
      EXPECT_EQ(readFile(live), "old agent binary") << c.name;
      // The restored file carries 0755 again, not just the old bytes.
      EXPECT_EQ(testing::permissions(live), 0755u) << c.name;
    }
    if (outcome == "removed") {
      EXPECT_FALSE(testing::exists(live)) << c.name;
    }
    if (outcome == "left alone") {
      EXPECT_EQ(readFile(live), before) << c.name;
    }
  } else {
    if (auto at = outcome.find("{root}"); at != std::string::npos) {
      // {root} stands for the resolved install root and is filled in here.
      outcome.replace(at, 6, *realFileSystem().realpath(sandbox.root()));
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, outcome) << c.name;
    // A refusal keeps the phase the test set.
    EXPECT_EQ(record().Phase, c.phase) << c.name;
  }
  // keep.txt, the link target in the link cases, survives every case.
  EXPECT_EQ(readFile(sandbox.root() + "/keep.txt"), "not in any manifest") << c.name;
}

const char* const kMissingAgent = "rollback backup/absence receipt missing for agent";
const char* const kLinkedAgent =
    "rollback live destination final destination is a symlink/reparse point: {root}/agent";

// Read together, the rows give the rule per file: a backup restores and a receipt removes,
// whatever the live file holds. With neither, the applied phase is refused; under applying or
// apply_failed a live file holding the new content is refused, while a missing, other-size or
// same-size-but-different file is left alone. A live link is refused where the rollback would
// write it and in the applied phase; otherwise it is left alone.
INSTANTIATE_TEST_SUITE_P(
    Table, RollbackDecision,
    ::testing::Values(
        DecisionCase{"backup wins", true, false, false, "applied_restart_required", "new",
                     "restored"},
        DecisionCase{"backup while applying", true, false, false, "applying", "missing",
                     "restored"},
        DecisionCase{"backup after failure", true, false, false, "apply_failed", "other size",
                     "restored"},
        DecisionCase{"receipt", false, false, false, "applied_restart_required", "new", "removed"},
        DecisionCase{"receipt, already gone", false, false, false, "apply_failed", "missing",
                     "removed"},
        DecisionCase{"nothing, applied", true, true, false, "applied_restart_required", "old",
                     kMissingAgent},
        DecisionCase{"nothing, applied, missing", true, true, false, "applied_restart_required",
                     "missing", kMissingAgent},
        DecisionCase{"nothing, applying, live is new", true, true, false, "applying", "new",
                     kMissingAgent},
        DecisionCase{"nothing, failed, live is new", false, false, true, "apply_failed", "new",
                     "rollback backup/absence receipt missing for fresh.txt"},
        DecisionCase{"nothing, applying, same size", true, true, false, "applying", "same size",
                     "left alone"},
        DecisionCase{"nothing, failed, other size", true, true, false, "apply_failed", "other size",
                     "left alone"},
        DecisionCase{"nothing, failed, missing", false, false, true, "apply_failed", "missing",
                     "left alone"},
        // A live path refused since the apply stops the rollback only where the rollback
        // would write it.
        DecisionCase{"backup, live now a link", true, false, false, "apply_failed", "link",
                     kLinkedAgent},
        DecisionCase{"receipt, live now a link", false, false, false, "applying", "link",
                     "rollback live destination final destination is a symlink/reparse point: "
                     "{root}/fresh.txt"},
        DecisionCase{"nothing, applied, live a link", true, true, false, "applied_restart_required",
                     "link", kLinkedAgent},
        DecisionCase{"nothing, failed, live a link", true, true, false, "apply_failed", "link",
                     "left alone"},
        DecisionCase{"nothing, applying, live a link", false, false, true, "applying", "link",
                     "left alone"}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) {
      return testing::testName(info.param.name);
    });

TEST_F(Rollback, LiveDirectoryIsRefusedByThePathCheck) {
  ASSERT_NO_FATAL_FAILURE(
      stageAndApply(testing::signedManifest("3.0.0", {{"fresh.txt", "n"}}, sandbox.payloads())));
  // The new file becomes a directory after the apply; the receipt would have it removed, but the
  // path check refuses a non-regular file first.
  std::filesystem::remove(sandbox.root() + "/fresh.txt");
  std::filesystem::create_directory(sandbox.root() + "/fresh.txt");
  auto r = sandbox.rollback();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("rollback live destination is not a regular file: "))
      << r.error().message;
}

}  // namespace
}  // namespace vorlane::selfupdate
