// Two manifest names that a Mac's file system takes for one file ("Data.bin" and
// "data.bin"), on a file-system seam that folds names as that file system does. Backing the
// one live file up once per name would put the first entry's new bytes over the original's
// backup, and a rollback would then "restore" the new bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "selfupdate/apply.h"
#include "selfupdate/fs.h"
#include "selfupdate/rollback.h"
#include "selfupdate/support/case_folding_fs.h"
#include "selfupdate/support/sandbox_fixture.h"
#include "selfupdate/support/update_tree.h"

namespace vorlane::selfupdate {
namespace {

using testing::readFile;
using testing::writeFile;

class FoldedNames : public testing::SandboxTest {
 protected:
  void SetUp() override { writeFile(live(), "original"); }

  std::string real() { return *realFileSystem().realpath(sandbox.root()); }
  std::string live() { return sandbox.root() + "/data.bin"; }
  std::string backupDir() { return real() + "/.selfupdate-backup/backup-1-1"; }

  // Both names with the same new bytes, as in a manifest a publisher might sign.
  Manifest bothNames() {
    return testing::signedManifest("1.2.0", {{"Data.bin", "new bytes"}, {"data.bin", "new bytes"}},
                                   sandbox.payloads());
  }

  // The staging directory a Mac would hold for bothNames(): one staged file for both.
  std::string stageOneName() {
    StageResult staged;
    stage(testing::signedManifest("1.2.0", {{"data.bin", "new bytes"}}, sandbox.payloads()),
          &staged);
    return staged.StagingDir;
  }
};

TEST_F(FoldedNames, StagingAndApplyRefuseTheManifest) {
  const std::string duplicate =
      "duplicate path in manifest: \"data.bin\" (one file with \"Data.bin\" where names ignore "
      "case and Unicode normalization, as on a Mac)";
  testing::CaseFoldingFileSystem folding(quick, real());
  ScopedFileSystem use(folding);
  auto staged = sandbox.stage(bothNames());
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().isEngine());
  EXPECT_EQ(staged.error().message, duplicate);
  EXPECT_FALSE(testing::exists(sandbox.root() + "/.selfupdate-staging"));
  EXPECT_FALSE(sandbox.state());

  // A staged manifest that lists both (written there by hand) is refused before "applying".
  const std::string stagingDir = stageOneName();
  const Manifest m = bothNames();
  writeFile(stagingDir + "/manifest.json", *json::encode(manifestRecord(m)));
  State s = record();
  s.ManifestSHA256 = *ManifestDigest(m);
  ASSERT_TRUE(writeState(sandbox.root(), s));
  auto applied = sandbox.apply();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, duplicate);
  EXPECT_EQ(record().Phase, "staged");
  EXPECT_EQ(readFile(live()), "original");
}

// With validation bypassed, the swap itself finds the two entries reaching one file, staged
// or live, and refuses before any rename.
TEST_F(FoldedNames, ApplyRefusesEntriesReachingOneFileBeforeAnySwap) {
  const std::string stagingDir = stageOneName();
  for (bool liveExists : {true, false}) {
    if (!liveExists) std::filesystem::remove(live());
    testing::CaseFoldingFileSystem folding(quick, real());
    InjectingFileSystem logged(folding);
    ScopedFileSystem use(logged);
    auto r = applyUpdateTo(stagingDir, bothNames(), sandbox.root(), "", backupDir(), true);
    ASSERT_FALSE(r) << liveExists;
    EXPECT_TRUE(r.error().isEngine());
    EXPECT_EQ(r.error().message,
              "apply refused: manifest entries Data.bin and data.bin reach one file on disk");
    for (const InjectingFileSystem::Call& c : logged.log()) {
      EXPECT_NE(c.op, "rename") << c.path << " -> " << c.path2;
    }
    EXPECT_EQ(testing::exists(live()), liveExists);
    if (liveExists) {
      EXPECT_EQ(readFile(live()), "original");
    }
    EXPECT_EQ(readFile(stagingDir + "/data.bin"), "new bytes");
  }
}

// Two folder entries that are hard links of one file are two files for a swap by rename:
// both are backed up, replaced and restored, also where the manifest writes one name in
// another case than the folder lists it.
TEST_F(FoldedNames, HardLinksOfOneFileApplyAndRollBackAsTwoFiles) {
  for (bool folding : {false, true}) {
    SCOPED_TRACE(folding ? "names folded" : "names as they are");
    testing::UpdateSandbox box;
    const std::string a = box.root() + "/a.dat";
    const std::string b = box.root() + "/b.dat";
    writeFile(a, "one file");
    ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
    testing::CaseFoldingFileSystem folded(quick, *realFileSystem().realpath(box.root()));
    std::optional<ScopedFileSystem> use;
    if (folding) use.emplace(folded);
    Manifest m = testing::signedManifest(
        "1.2.0", {{"a.dat", "new a"}, {folding ? "B.dat" : "b.dat", "new b"}}, box.payloads());
    ASSERT_TRUE(box.stage(m));
    auto applied = box.apply();
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(applied->Swapped.size(), 2u);
    EXPECT_EQ(readFile(a), "new a");
    EXPECT_EQ(readFile(b), "new b");
    auto restored = box.rollback();
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(restored->size(), 2u);
    EXPECT_EQ(readFile(a), "one file");
    EXPECT_EQ(readFile(b), "one file");
  }
}

// Where the file system's identities cannot be trusted to tell, the backup itself is never
// made twice: the second entry finds its backup's place taken, and the first swap is undone.
TEST_F(FoldedNames, NoLiveFileIsBackedUpTwice) {
  const std::string stagingDir = stageOneName();
  testing::CaseFoldingFileSystem folding(quick, real(), false);
  ScopedFileSystem use(folding);
  auto r = applyUpdateTo(stagingDir, bothNames(), sandbox.root(), "", backupDir(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "apply failed preparing backup for data.bin (" + backupDir() +
                                   "/data.bin already holds a backup of this apply: two entries "
                                   "reach one file); rolled back 1/1: [Data.bin]");
  EXPECT_EQ(readFile(live()), "original");
  EXPECT_EQ(readFile(backupDir() + "/Data.bin"), "original");
}

}  // namespace
}  // namespace vorlane::selfupdate
