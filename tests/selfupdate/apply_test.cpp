#include "selfupdate/apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include "selfupdate/fs.h"
#include "selfupdate/paths.h"
#include "selfupdate/support/flush_order.h"
#include "selfupdate/support/quick_sync.h"
#include "selfupdate/support/sandbox_fixture.h"
#include "selfupdate/support/update_tree.h"

namespace vorlane::selfupdate {
namespace {

using testing::Entry;
using testing::readFile;
using testing::UpdateSandbox;
using testing::writeFile;

class Apply : public testing::SandboxTest {
 protected:
  std::string phase() {
    std::optional<State> s = sandbox.state();
    return s ? s->Phase : "<none>";
  }
};

TEST_F(Apply, SwapsEveryFileWithBackupsAndReceipt) {
  Manifest m = sandbox.manifest();
  const testing::TreeImage outside = sandbox.outsideImage();
  StageResult staged;
  ASSERT_NO_FATAL_FAILURE(stage(m, &staged));
  auto applied = sandbox.apply();
  ASSERT_TRUE(applied) << applied.error().message;

  EXPECT_EQ(applied->Version, "1.2.0");
  EXPECT_EQ(applied->Swapped,
            (std::vector<std::string>{"agent", "lib/core.dylib", "Resources/deep/nested/new.txt",
                                      "plugins/extra/deeper/new.bin"}));
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.newTree(m));
  EXPECT_EQ(sandbox.outsideImage(), outside);

  const std::string& b = applied->BackupDir;
  EXPECT_TRUE(b.find("/.selfupdate-backup/backup-") != std::string::npos) << b;
  EXPECT_EQ(readFile(b + "/agent"), "old agent binary");
  EXPECT_EQ(testing::permissions(b + "/agent"), 0755u);
  EXPECT_EQ(readFile(b + "/lib/core.dylib"), "old core library");
  EXPECT_EQ(testing::permissions(b + "/lib/core.dylib"), 0640u);
  EXPECT_EQ(readFile(b + "/.absent.json"),
            R"(["Resources/deep/nested/new.txt","plugins/extra/deeper/new.bin"])");
  EXPECT_TRUE(std::filesystem::is_directory(b + "/plugins/extra/deeper"));

  EXPECT_EQ(testing::listDir(staged.StagingDir),
            (std::vector<std::string>{"Resources", "lib", "manifest.json", "plugins"}));
  EXPECT_FALSE(testing::exists(staged.StagingDir + "/lib/core.dylib"));

  auto s = sandbox.state();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Phase, "applied_restart_required");
  EXPECT_EQ(s->FileCount, 4);
  EXPECT_EQ(s->BackupDir, b);
  EXPECT_EQ(s->Supervisor, "launchd");
  EXPECT_EQ(s->StagingDir, staged.StagingDir);

  auto again = sandbox.apply();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "no verified staged update is ready");
}

TEST_F(Apply, RefusalsBeforeAnythingIsTouched) {
  for (const char* supervisor : {"", "Launchd", "LAUNCHD", "systemd", "launchd "}) {
    auto r = ApplyStagedUpdate(sandbox.root(), testing::kKey, testing::kChannel, testing::kTarget,
                               supervisor);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "vorlane-agent staged updates require --supervisor launchd");
  }
  auto none = sandbox.apply();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no verified staged update is ready");
  ASSERT_NO_FATAL_FAILURE(stage(sandbox.manifest()));
  for (const char* phase : {"applying", "apply_failed", "idle", ""}) {
    State s = record();
    s.Phase = phase;
    ASSERT_TRUE(writeState(sandbox.root(), s));
    auto r = sandbox.apply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no verified staged update is ready") << phase;
  }
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree());
  EXPECT_FALSE(testing::exists(sandbox.root() + "/.selfupdate-backup"));
}

// A record the process cannot read (another user's 0600 file; as root, through the seam)
// is never taken for no record: staging would write "staged" over the only record of the
// backups. Staging, apply and rollback all refuse with the read failure and change nothing,
// and once the record can be read again, the rollback it names still works.
TEST_F(Apply, AnUnreadableRecordRefusesStagingApplyAndRollback) {
  Manifest m = sandbox.manifest();
  ASSERT_NO_FATAL_FAILURE(stage(m));
  ASSERT_TRUE(sandbox.apply());
  const std::string statePath = sandbox.root() + "/.selfupdate-state.json";
  const std::string applied = readFile(statePath);
  const std::vector<std::string> stagings =
      testing::listDir(sandbox.root() + "/.selfupdate-staging");
  const Manifest next = sandbox.manifest("1.3.0");
  {
    InjectingFileSystem fs(quick);
    fs.failWhere([](const InjectingFileSystem::Call& c) {
      return c.op == "open" && c.path.ends_with("/.selfupdate-state.json") ? EACCES : 0;
    });
    ScopedFileSystem use(fs);
    const std::string expected = "update state " + *realFileSystem().realpath(sandbox.root()) +
                                 "/.selfupdate-state.json cannot be read: open ";
    auto staged = sandbox.stage(next);
    ASSERT_FALSE(staged) << "staged over a record it could not read";
    EXPECT_TRUE(staged.error().message.starts_with(expected)) << staged.error().message;
    EXPECT_TRUE(staged.error().message.ends_with(": permission denied")) << staged.error().message;
    auto apply = sandbox.apply();
    ASSERT_FALSE(apply);
    EXPECT_EQ(apply.error().message, staged.error().message);
    auto rollback = sandbox.rollback();
    ASSERT_FALSE(rollback);
    EXPECT_EQ(rollback.error().message, staged.error().message);
  }
  EXPECT_EQ(readFile(statePath), applied);
  EXPECT_EQ(testing::listDir(sandbox.root() + "/.selfupdate-staging"), stagings);
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.newTree(m));
  ASSERT_TRUE(sandbox.rollback());
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree());
}

TEST_F(Apply, StagedManifestMustMatchTheRecord) {
  Manifest m = sandbox.manifest();
  StageResult staged;
  ASSERT_NO_FATAL_FAILURE(stage(m, &staged));
  State recorded = record();
  const std::string manifestPath = staged.StagingDir + "/manifest.json";
  const std::string original = readFile(manifestPath);

  // Re-signed with another version: verifies, but is not the manifest the record names.
  Manifest other = m;
  other.Version = "9.9.9";
  other.Signature = *SignManifest(other, testing::kKey);
  writeFile(manifestPath, *json::encode(manifestRecord(other)));
  auto r = sandbox.apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "staged state does not match its manifest");

  writeFile(manifestPath, "{not json");
  r = sandbox.apply();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("staged manifest is invalid JSON: "))
      << r.error().message;
  EXPECT_TRUE(r.error().isEngine());

  Manifest tampered = m;
  tampered.Files[0].Size += 1;
  writeFile(manifestPath, *json::encode(manifestRecord(tampered)));
  r = sandbox.apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "manifest signature verification failed");

  writeFile(manifestPath, original);
  State upper = recorded;
  for (char& c : upper.ManifestSHA256) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(writeState(sandbox.root(), upper));
  r = sandbox.apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "staged state does not match its manifest");
  EXPECT_EQ(phase(), "staged");
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree());
}

TEST_F(Apply, DriftedStagedFilesRecordApplyFailedAndTouchNoLiveFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& stagedCore)> drift;
    std::string message;
  };
  const std::string newCoreSha = *sha256Hex("new core");
  std::vector<Case> cases = {
      {"removed", [](const std::string& p) { std::filesystem::remove(p); },
       "staged file missing: lib/core.dylib"},
      {"directory",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       "staged file is not a regular file: {staged}"},
      {"size", [](const std::string& p) { writeFile(p, "new core, longer"); },
       "staged file size drifted for lib/core.dylib"},
      {"bytes", [](const std::string& p) { writeFile(p, "NEW CORE"); },
       "staged file checksum drifted for lib/core.dylib (expected " + newCoreSha + " got " +
           *sha256Hex("NEW CORE") + ")"},
  };
  for (const Case& c : cases) {
    UpdateSandbox box;
    auto staged = box.stage(box.manifest());
    ASSERT_TRUE(staged);
    std::string stagedCore = staged->StagingDir + "/lib/core.dylib";
    c.drift(stagedCore);
    auto r = box.apply();
    ASSERT_FALSE(r) << c.name;
    std::string expected = c.message;
    if (auto at = expected.find("{staged}"); at != std::string::npos) {
      expected.replace(at, 8, stagedCore);
    }
    EXPECT_EQ(r.error().message, expected) << c.name;
    ASSERT_TRUE(box.state()) << c.name;
    EXPECT_EQ(box.state()->Phase, "apply_failed") << c.name;
    EXPECT_FALSE(box.state()->BackupDir.empty());
    EXPECT_EQ(testing::snapshot(box.root(), true), box.oldTree()) << c.name;
  }
}

TEST_F(Apply, FailureMidwayPutsBackWhatWasSwapped) {
  // Three files, the second live path is a directory (made after the staging, which refuses
  // such a path): the first is restored.
  Manifest m = testing::signedManifest(
      "2.0.0", {{"agent", "new"}, {"blocker", "file"}, {"fresh/new.txt", "n"}}, sandbox.payloads());
  ASSERT_NO_FATAL_FAILURE(stage(m));
  std::filesystem::create_directories(sandbox.root() + "/blocker");
  auto r = sandbox.apply();
  ASSERT_FALSE(r);
  std::string real = *realFileSystem().realpath(sandbox.root());
  EXPECT_EQ(r.error().message,
            "apply failed preparing blocker (live update destination is not a "
            "regular file: " +
                real + "/blocker); rolled back 1/1: [agent]");
  EXPECT_EQ(phase(), "apply_failed");
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree());
}

TEST_F(Apply, FirstFileFailureReportsNothingSwapped) {
  Manifest m =
      testing::signedManifest("2.0.0", {{"agent.d", "x"}, {"agent", "y"}}, sandbox.payloads());
  ASSERT_NO_FATAL_FAILURE(stage(m));
  std::filesystem::create_directories(sandbox.root() + "/agent.d");
  auto r = sandbox.apply();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("apply failed preparing agent.d ("));
  EXPECT_TRUE(r.error().message.ends_with("); rolled back 0/0: []")) << r.error().message;
}

TEST_F(Apply, RenameFailureOnTheThirdOfFiveFiles) {
  Manifest m = testing::signedManifest(
      "2.0.0",
      {{"agent", "n1"}, {"new/one", "n2"}, {"lib/core.dylib", "n3"}, {"d", "n4"}, {"e", "n5"}},
      sandbox.payloads());
  ASSERT_NO_FATAL_FAILURE(stage(m));
  InjectingFileSystem fs(quick);
  fs.failWhere([](const InjectingFileSystem::Call& c) {
    bool swap = c.path.find("/.selfupdate-staging/") != std::string::npos;
    return c.op == "rename" && swap && c.path2.ends_with("/lib/core.dylib") ? EACCES : 0;
  });
  ScopedFileSystem failing(fs);
  auto r = sandbox.apply();
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message;
  EXPECT_TRUE(msg.starts_with("apply failed after swapping 2/5 file(s) (rename ")) << msg;
  EXPECT_TRUE(msg.ends_with(": permission denied); rolled back 2/2: [agent new/one]")) << msg;
  EXPECT_EQ(phase(), "apply_failed");
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree());
  // The new file is gone again; the directory made for it stays.
  EXPECT_FALSE(testing::exists(sandbox.root() + "/new/one"));
  EXPECT_TRUE(std::filesystem::is_directory(sandbox.root() + "/new"));
  EXPECT_EQ(readFile(record().BackupDir + "/.absent.json"), R"(["new/one"])");
}

// A fault on the second of two replaced files, at each step of its swap: the message names
// the step and the file, and the first file is put back.
TEST_F(Apply, EveryUndoMessageNamesItsStepAndWhatWasPutBack) {
  using Call = InjectingFileSystem::Call;
  struct Case {
    const char* name;
    // Given the call and how often a call of this kind was met before, the errno to inject.
    std::function<int(const Call&, int& seen)> rule;
    std::string head;  // the message up to the failure's own text
    std::string tail;  // the message from the end of the failure's text on
  };
  const std::string core = "/lib/core.dylib";
  auto isBackupOfCore = [core](const Call& c) {
    return c.path.find("/.selfupdate-backup/") != std::string::npos && c.path.ends_with(core);
  };
  auto isLiveCore = [core](const Call& c) {
    return c.path.ends_with(core) && c.path.find("/.selfupdate-") == std::string::npos;
  };
  std::vector<Case> cases = {
      {"backup path check",
       [=](const Call& c, int&) { return c.op == "lstat" && isBackupOfCore(c) ? EIO : 0; },
       "apply failed preparing backup for lib/core.dylib (lstat ",
       ": input/output error); rolled back 1/1: [agent]"},
      // The second copy is core.dylib's backup, after agent's.
      {"backup copy",
       [](const Call& c, int& seen) {
         return c.op == "open" && c.path.find("/.selfupdate-backup/") != std::string::npos &&
                        c.path.find("/.selfupdate-copies/rollback-tmp-") != std::string::npos &&
                        ++seen == 2
                    ? EIO
                    : 0;
       },
       "apply failed backing up lib/core.dylib (open ",
       ": input/output error); rolled back 1/1: [agent]"},
      // The live file is looked at before any swap (entries sharing a file), by its path
      // check, and then for its status.
      {"live status after its check",
       [=](const Call& c, int& seen) {
         return c.op == "lstat" && isLiveCore(c) && ++seen == 3 ? EIO : 0;
       },
       "apply failed inspecting lib/core.dylib (lstat ",
       ": input/output error); rolled back 1/1: [agent]"},
      {"absence receipt",
       [](const Call& c, int& seen) {
         return c.op == "open" && c.path.find("/.absent.json.tmp-") != std::string::npos &&
                        ++seen == 3
                    ? EIO
                    : 0;
       },
       "apply failed recording rollback state for lib/core.dylib (open ",
       ": input/output error); rolled back 1/1: [agent]"},
      {"directory flush after the swap",
       [](const Call& c, int& seen) {
         return c.op == "sync" && c.path.ends_with("/lib") &&
                        c.path.find("/.selfupdate-") == std::string::npos && ++seen == 1
                    ? EIO
                    : 0;
       },
       "apply failed syncing lib/core.dylib (sync ",
       ": input/output error); rolled back 2/2: [agent lib/core.dylib]"},
      {"live file turned into a link",
       [=](const Call& c, int& seen) {
         if (c.op == "lstat" && isLiveCore(c) && ++seen == 3) {
           std::filesystem::remove(c.path);
           std::filesystem::create_symlink("/nonexistent", c.path);
         }
         return 0;
       },
       "apply refused symlink/reparse or non-regular destination lib/core.dylib; rolled back ",
       "1/1: [agent]"},
  };
  for (const Case& c : cases) {
    UpdateSandbox box;
    Manifest m = testing::signedManifest(
        "2.0.0", {{"agent", "new agent"}, {"lib/core.dylib", "new"}}, box.payloads());
    ASSERT_TRUE(box.stage(m)) << c.name;
    InjectingFileSystem fs(quick);
    int seen = 0;
    fs.failWhere([&](const Call& call) { return c.rule(call, seen); });
    ScopedFileSystem failing(fs);
    auto r = box.apply();
    ASSERT_FALSE(r) << c.name;
    const std::string& msg = r.error().message;
    EXPECT_TRUE(r.error().isEngine()) << c.name;
    EXPECT_TRUE(msg.starts_with(c.head)) << c.name << ": " << msg;
    EXPECT_TRUE(msg.ends_with(c.tail)) << c.name << ": " << msg;
    ASSERT_TRUE(box.state()) << c.name;
    EXPECT_EQ(box.state()->Phase, "apply_failed") << c.name;
    EXPECT_EQ(readFile(box.root() + "/agent"), "old agent binary") << c.name;
  }
}

TEST_F(Apply, BackupTreeFlushedDeepestFirstBeforeAnyLiveChange) {
  std::vector<std::string> dirs = {"/r", "/r/.b", "/r/.b/B", "/r/.b/B/a", "/r/.b/B/a/b"};
  deepestDirFirst(dirs);
  EXPECT_EQ(dirs, (std::vector<std::string>{"/r/.b/B/a/b", "/r/.b/B/a", "/r/.b/B", "/r/.b", "/r"}));

  Manifest m = testing::signedManifest("2.0.0", {{"a/b/c", "c"}, {"d", "d"}}, sandbox.payloads());
  ASSERT_NO_FATAL_FAILURE(stage(m));
  InjectingFileSystem fs(quick);
  ScopedFileSystem logged(fs);
  auto applied = sandbox.apply();
  ASSERT_TRUE(applied) << applied.error().message;
  std::string B = applied->BackupDir;
  std::string R = dirName(dirName(B));
  std::vector<std::string> syncs;
  for (const auto& c : fs.log()) {
    if (c.op == "sync") syncs.push_back(c.path);
    if (c.op == "sync" && c.path == R) break;
  }
  ASSERT_GE(syncs.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(syncs.end() - 5, syncs.end()),
            (std::vector<std::string>{B + "/a/b", B + "/a", B, dirName(B), R}));
}

TEST_F(Apply, NewLiveDirectoriesAreFlushedIntoTheirParents) {
  ASSERT_NO_FATAL_FAILURE(stage(sandbox.manifest()));
  InjectingFileSystem fs(quick);
  ScopedFileSystem logged(fs);
  ASSERT_TRUE(sandbox.apply());
  testing::expectNewDirectoriesFlushed(fs.log(), 2);
}

TEST_F(Apply, FileUnderALiveFileIsRefusedByThePathCheck) {
  Manifest m = testing::signedManifest("2.0.0", {{"agent", "new"}, {"keep.txt/inner", "x"}},
                                       sandbox.payloads());
  // Staging refuses the path while keep.txt is a file: it becomes one after the staging.
  std::filesystem::rename(sandbox.root() + "/keep.txt", sandbox.payloads() + "/keep.txt");
  ASSERT_NO_FATAL_FAILURE(stage(m));
  std::filesystem::rename(sandbox.payloads() + "/keep.txt", sandbox.root() + "/keep.txt");
  auto r = sandbox.apply();
  ASSERT_FALSE(r);
  std::string real = *realFileSystem().realpath(sandbox.root());
  EXPECT_EQ(r.error().message,
            "apply failed preparing keep.txt/inner (live update destination contains a "
            "symlink/reparse or non-directory component: " +
                real + "/keep.txt); rolled back 1/1: [agent]");
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree());
}

// A name like a copy's temporary beside a live file is a product file as any other: apply
// and rollback keep it when the manifest does not list it and install and restore it when
// it does, next to an update of the file whose name it extends.
TEST_F(Apply, NamesLikeACopyTemporaryAreProductFiles) {
  const std::string data = "Resources/deep/nested/data.txt";
  const std::string t = data + ".rollback-tmp-123-456";
  struct Layout {
    const char* name;
    bool live;    // T exists before the update, holding "product"
    bool listed;  // the manifest installs "new T" at T, before data.txt
  };
  const Layout layouts[] = {{"live, not listed", true, false},
                            {"new, listed", false, true},
                            {"live, listed", true, true}};
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    testing::UpdateSandbox box;
    if (l.live) writeFile(box.root() + "/" + t, "product");
    std::vector<testing::Entry> entries = {{data, "new data"}};
    if (l.listed) entries.insert(entries.begin(), {t, "new T"});
    Manifest m = testing::signedManifest("2.0.0", entries, box.payloads());
    ASSERT_TRUE(box.stage(m));
    auto applied = box.apply();
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(readFile(box.root() + "/" + data), "new data");
    if (l.listed || l.live) {
      EXPECT_EQ(readFile(box.root() + "/" + t), l.listed ? "new T" : "product");
    }
    auto rolledBack = box.rollback();
    ASSERT_TRUE(rolledBack) << rolledBack.error().message;
    EXPECT_EQ(readFile(box.root() + "/" + data), "old data");
    EXPECT_EQ(testing::exists(box.root() + "/" + t), l.live);
    if (l.live) {
      EXPECT_EQ(readFile(box.root() + "/" + t), "product");
    }
  }
}

TEST_F(Apply, NewFileThatCannotTakeTheOldPermissionsFailsTheApply) {
  ASSERT_NO_FATAL_FAILURE(stage(sandbox.manifest()));
  InjectingFileSystem fs(quick);
  fs.failWhere([](const InjectingFileSystem::Call& c) {
    return c.op == "chmod" && c.path.ends_with("/lib/core.dylib") ? EPERM : 0;
  });
  ScopedFileSystem failing(fs);
  auto r = sandbox.apply();
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message.starts_with("apply failed setting permissions of lib/core.dylib "
                                    "(chmod "))
      << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(": operation not permitted); rolled back 1/1: [agent]"))
      << r.error().message;
  EXPECT_EQ(phase(), "apply_failed");
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree());
}

// The same road with real flushes, as the supervisor's commands run it.
TEST(ApplyOnDisk, StageApplyRollbackWithRealFlushes) {
  UpdateSandbox box;
  Manifest m = box.manifest();
  ASSERT_TRUE(box.stage(m));
  auto applied = box.apply();
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(testing::snapshot(box.root(), true), box.newTree(m));
  auto restored = box.rollback();
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(testing::snapshot(box.root(), true), box.oldTree());
}

TEST(ApplyMessages, PathListText) {
  EXPECT_EQ(pathListText({}), "[]");
  EXPECT_EQ(pathListText({"a", "b c"}), "[a b c]");
}

}  // namespace
}  // namespace vorlane::selfupdate
