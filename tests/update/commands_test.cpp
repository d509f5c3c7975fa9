/*
 * Tests the selfupdate-apply and selfupdate-rollback command entry points, plus the scan for the
 * `--supervisor` value they need. Each run goes against a sandboxed install tree and captures the
 * exit status and the one JSON line printed to stdout. The fixture stages an update through the
 * real staging engine, so apply has something verified to consume. Rollback then undoes what apply
 * swapped. Tests read the state record back to check which phase each step left behind. The order
 * stage, apply, rollback matters, because each command refuses when the step before it has not
 * run.
 */
#include "update/commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/update_test_fixture.h"
#include "selfupdate/staging.h"
#include "selfupdate/state.h"

namespace vorlane::agent {
namespace {

using testing::UpdateSandbox;
using Args = std::vector<std::string>;

// In this table only the exact, case-sensitive pair "--supervisor" followed by a value counts, and
// the last pair wins. A value is also scanned as an option. In {"--supervisor", "--supervisor",
// "launchd"}, the second word is consumed as the first flag's value and then read again as a flag
// taking "launchd". A trailing flag with no value keeps the earlier value. The "=" form is never
// recognised.
TEST(SupervisorScan, LastOptionWinsAndValuesAreScannedToo) {
  struct Case {
    Args args;
    const char* want;
  } cases[] = {
      {{"--supervisor", "launchd"}, "launchd"},
      {{"--supervisor", "systemd", "--supervisor", "launchd"}, "launchd"},
      {{"--supervisor", "launchd", "--supervisor", "x"}, "x"},
      {{"--supervisor", "--supervisor", "launchd"}, "launchd"},
      {{"--supervisor", "launchd", "--supervisor"}, "launchd"},
      {{"--supervisor"}, ""},
      {{"--supervisor=launchd"}, ""},
      {{"extra", "--supervisor", "launchd", "more"}, "launchd"},
      {{"--supervisor", ""}, ""},
      {{"--SUPERVISOR", "launchd"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(scanSupervisor(c.args), c.want);
}

class UpdateCommands : public ::testing::Test {
 protected:
  // Exit status of the command and everything it wrote to stdout, normally one JSON line ending in
  // a newline.
  struct Run {
    int status;
    std::string line;
  };
  // Both helpers pass the fixture's config and the sandbox root, so commands never touch a real
  // install.
  Run apply(const Args& args) {
    return capture([&] { return runSelfupdateApplyWith(cfg, box.root(), args); });
  }
  Run rollback(const Args& args) {
    return capture([&] { return runSelfupdateRollbackWith(cfg, box.root(), args); });
  }
  template <class Fn>
  static Run capture(Fn fn) {
    ::testing::internal::CaptureStdout();
    // Capture must start before fn runs, or lines printed by the command would go to the real
    // stdout and be missed.
    int status = fn();
    return Run{status, ::testing::internal::GetCapturedStdout()};
  }

  // A live tree with bin/agent "old", and a staged update replacing it and adding
  // lib/new.dylib.
  selfupdate::StageResult stageTwoFiles() {
    testing::writeFile(box.root() + "/bin/agent", "old");
    box.writeManifest("0.1.4",
                      {box.payload("bin/agent", "new"), box.payload("lib/new.dylib", "n")});
    // Decodes the manifest just written so staging gets exactly what the sandbox signed with the
    // config's key, channel and target.
    selfupdate::Outcome<selfupdate::Manifest> m =
        selfupdate::decodeManifest(testing::readFile(box.manifestPath()));
    selfupdate::Outcome<selfupdate::StageResult> staged = selfupdate::StageTrustedUpdate(
        *m, box.root(), "", std::chrono::seconds(5), cfg.selfupdateHMACKey, cfg.selfupdateChannel,
        cfg.selfupdateTarget);
    // If staging fails, the message is reported here rather than surfacing later as a confusing
    // apply refusal.
    EXPECT_TRUE(staged.has_value()) << staged.error().message;
    return *staged;
  }

  UpdateSandbox box;
  // Declared after box on purpose: members initialise in declaration order, so the sandbox exists
  // before its config is taken.
  Config cfg = box.config();
  const Args launchd{"--supervisor", "launchd"};
};

// Every refusal prints {"error":...,"ok":false} with keys in alphabetical order and exits 1. The
// supervisor check comes first and matches case-sensitively. Only with a valid supervisor does the
// command reach the engine's "nothing to do" answers.
TEST_F(UpdateCommands, EngineRefusalsPrintTheErrorObjectAndExit1) {
  struct Case {
    bool isApply;
    Args args;
    const char* message;
  } cases[] = {
      {true, {}, "vorlane-agent staged updates require --supervisor launchd"},
      {true, {"--supervisor=launchd"}, "vorlane-agent staged updates require --supervisor launchd"},
      {true,
       {"--supervisor", "Launchd"},
       "vorlane-agent staged updates require --supervisor launchd"},
      {false, {"--supervisor"}, "vorlane-agent rollback requires --supervisor launchd"},
      {true, {"--supervisor", "launchd"}, "no verified staged update is ready"},
      {false, {"--supervisor", "launchd"}, "no applied update is available to roll back"},
  };
  for (const Case& c : cases) {
    Run r = c.isApply ? apply(c.args) : rollback(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.line, std::string(R"({"error":")") + c.message + R"(","ok":false})" + "\n");
  }
}

// One full round trip on one sandbox, checking the stage, apply, rollback sequence. Each repeat of
// a finished step is then refused.
TEST_F(UpdateCommands, ApplyThenRollbackThenTheRefusedRepeats) {
  stageTwoFiles();
  // A stray leading argument is ignored; only the supervisor pair matters.
  Run applied = apply({"ignored", "--supervisor", "launchd"});
  ASSERT_EQ(applied.status, 0) << applied.line;
  std::optional<selfupdate::State> state = selfupdate::testing::readRecord(box.root());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Phase, "applied_restart_required");
  // The printed backup_dir must match the one recorded in state, and swapped lists both the
  // replaced file and the added one.
  EXPECT_EQ(applied.line, R"({"backup_dir":")" + state->BackupDir +
                              R"(","ok":true,"restart_required":true,"supervisor":"launchd",)"
                              R"("swapped":["bin/agent","lib/new.dylib"],"version":"0.1.4"})"
                              "\n");
  EXPECT_EQ(testing::readFile(box.root() + "/bin/agent"), "new");
  // Applying consumed the staged update, so a second apply finds nothing ready.
  EXPECT_EQ(apply(launchd).line, R"({"error":"no verified staged update is ready","ok":false})"
                                 "\n");

  Run back = rollback(launchd);
  ASSERT_EQ(back.status, 0) << back.line;
  EXPECT_EQ(back.line,
            R"({"ok":true,"restart_required":true,"restored":["bin/agent","lib/new.dylib"],)"
            R"("supervisor":"launchd"})"
            "\n");
  EXPECT_EQ(testing::readFile(box.root() + "/bin/agent"), "old");
  // Rollback removes files the update added, not only restoring the ones it replaced.
  EXPECT_FALSE(std::filesystem::exists(box.root() + "/lib/new.dylib"));
  Run again = rollback(launchd);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.line, R"({"error":"no applied update is available to roll back","ok":false})"
                        "\n");
}

TEST_F(UpdateCommands, RollbackThatRestoresNothingPrintsAnEmptyList) {
  // An apply interrupted after it recorded "applying" (its backup folders made) but before
  // it backed anything up: nothing to restore, and the live files are not the new ones, so
  // they are left alone.
  stageTwoFiles();
  // Builds the interrupted-apply record by hand: the backup folders exist but are empty, and the
  // phase is set back to "applying".
  std::optional<selfupdate::State> state = selfupdate::testing::readRecord(box.root());
  const std::string backup = box.root() + "/.selfupdate-backup/backup-1-1";
  std::filesystem::create_directories(backup + "/bin");
  std::filesystem::create_directories(backup + "/lib");
  state->Phase = "applying";
  state->BackupDir = backup;
  ASSERT_TRUE(selfupdate::writeState(box.root(), *state).has_value());
  Run back = rollback(launchd);
  EXPECT_EQ(back.status, 0) << back.line;
  EXPECT_EQ(back.line, R"({"ok":true,"restart_required":true,"restored":[],"supervisor":"launchd"})"
                       "\n");
}

// Changes a staged file after it was verified, as if the staging tree were modified before apply.
TEST_F(UpdateCommands, ApplyRefusesAPayloadChangedAfterStaging) {
  selfupdate::StageResult staged = stageTwoFiles();
  testing::writeFile(staged.StagingDir + "/bin/agent", "NEW");
  Run r = apply(launchd);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.line.starts_with(R"({"error":"staged file checksum drifted for bin/agent)"))
      << r.line;
  // Failure is recorded as "apply_failed", and the live bin/agent keeps its old contents, so
  // nothing was swapped.
  EXPECT_EQ(selfupdate::testing::readRecord(box.root())->Phase, "apply_failed");
  EXPECT_EQ(testing::readFile(box.root() + "/bin/agent"), "old");
}

}  // namespace
}  // namespace vorlane::agent
