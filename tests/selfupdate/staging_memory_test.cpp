// Staging running out of memory: one allocation failure injected at each allocation of one
// staging in turn. Whichever fails, the staging ends (the process goes on) with its state
// record and the folder that record names, or with neither: never a record naming a folder
// that is gone, which would block every later staging and apply until someone deleted it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/failing_new.h"
#include "selfupdate/fs.h"
#include "selfupdate/support/quick_sync.h"
#include "selfupdate/support/update_tree.h"

namespace vorlane::selfupdate {
namespace {

using agent::testing::allocationFailurePending;
using agent::testing::allowAllocationFailures;
using agent::testing::failAllocation;
using testing::UpdateSandbox;

std::vector<std::string> stagingFolders(const std::string& root) {
  std::vector<std::string> folders;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root + "/.selfupdate-staging", ec)) {
    folders.push_back(e.path().string());
  }
  return folders;
}

// Checked with allocation failures off: the record and the staging tree agree.
void expectRecordAndFolderOrNeither(const UpdateSandbox& box, bool succeeded, int k) {
  std::optional<State> record;
  auto read = ReadState(box.root(), record);
  ASSERT_TRUE(read) << "allocation " << k << ": " << read.error().message;
  const std::vector<std::string> folders = stagingFolders(box.root());
  if (!record) {
    EXPECT_FALSE(succeeded) << "allocation " << k << ": success without a record";
    EXPECT_TRUE(folders.empty()) << "allocation " << k << ": orphan folder " << folders.front();
    return;
  }
  const State& s = *record;
  EXPECT_EQ(s.Phase, "staged") << "allocation " << k;
  ASSERT_EQ(folders, std::vector<std::string>{s.StagingDir})
      << "allocation " << k << ": the record names " << s.StagingDir;
  EXPECT_TRUE(std::filesystem::is_regular_file(s.StagingDir + "/manifest.json"))
      << "allocation " << k;
  EXPECT_EQ(s.FileCount, 4) << "allocation " << k;
}

TEST(StagingOutOfMemory, EveryAllocationLeavesARecordAndItsFolderOrNeither) {
  testing::QuickSyncFileSystem quick;
  ScopedFileSystem scoped(quick);
  allowAllocationFailures();
  int failed = 0;
  int k = 1;
  for (;; ++k) {
    UpdateSandbox box;
    const Manifest m = box.manifest();
    const std::string root = box.root();
    const std::string defaultStagingRoot;
    failAllocation(k);
    Outcome<StageResult> staged =
        StageTrustedUpdate(m, root, defaultStagingRoot, std::chrono::seconds(30), testing::kKey,
                           testing::kChannel, testing::kTarget);
    const bool reached = !allocationFailurePending();
    failAllocation(0);
    if (!reached) {
      ASSERT_TRUE(staged) << staged.error().message;
      expectRecordAndFolderOrNeither(box, true, k);
      break;
    }
    if (!staged) ++failed;
    ASSERT_NO_FATAL_FAILURE(expectRecordAndFolderOrNeither(box, staged.has_value(), k));
  }
  EXPECT_GT(k, 100) << "the staging should allocate at every step";
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace vorlane::selfupdate
