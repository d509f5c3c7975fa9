// Staging running out of memory: allocation failures injected at each allocation of one
// staging in turn (libcrypto's included), once (a passing shortage) and from there on
// (memory exhausted, so whatever allocates while unwinding fails too). Whichever fails, the
// staging ends (the process goes on) with a failure that says memory ran out, and with its
// state record and the folder that record names, or with neither: never a record naming a
// folder that is gone, which would block every later staging and apply until someone deleted
// it. A folder the failed staging could not remove for lack of memory is left only under its
// discarded name, and the next staging removes it.
//
// And the durable write under the staging's manifest and record, whose data step fails
// (EIO) and whose temporary then cannot be removed (EACCES), with every allocation failing
// from each point on: the temporary's clean-up, which words the failed removal and so
// allocates, runs out of memory too. The write fails, saying why, or throws std::bad_alloc
// to its caller; the process goes on.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/failing_new.h"
#include "selfupdate/durable.h"
#include "selfupdate/fs.h"
#include "selfupdate/support/quick_sync.h"
#include "selfupdate/support/update_tree.h"

namespace vorlane::selfupdate {
namespace {

using agent::testing::allocationFailurePending;
using agent::testing::allowAllocationFailures;
using agent::testing::exhaustMemoryFrom;
using agent::testing::failAllocation;
using testing::UpdateSandbox;

struct StagingFolders {
  std::vector<std::string> live;       // staging directories
  std::vector<std::string> discarded;  // failed stagings' folders left for the next one
};

StagingFolders stagingFolders(const std::string& root) {
  StagingFolders folders;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root + "/.selfupdate-staging", ec)) {
    const bool discarded = e.path().filename().string().starts_with(".discarded-");
    (discarded ? folders.discarded : folders.live).push_back(e.path().string());
  }
  return folders;
}

// Checked with allocation failures off: the record and the staging tree agree.
void expectRecordAndFolderOrNeither(const UpdateSandbox& box, bool succeeded) {
  std::optional<State> record;
  auto read = ReadState(box.root(), record);
  ASSERT_TRUE(read) << read.error().message;
  const std::vector<std::string> folders = stagingFolders(box.root()).live;
  if (!record) {
    EXPECT_FALSE(succeeded) << "success without a record";
    EXPECT_TRUE(folders.empty()) << "orphan folder " << folders.front();
    return;
  }
  const State& s = *record;
  EXPECT_EQ(s.Phase, "staged");
  ASSERT_EQ(folders, std::vector<std::string>{s.StagingDir}) << "the record names " << s.StagingDir;
  EXPECT_TRUE(std::filesystem::is_regular_file(s.StagingDir + "/manifest.json"));
  EXPECT_EQ(s.FileCount, 4);
}

std::string localPath(const std::string& source) {
  return source.starts_with("file://") ? source.substr(7) : source;
}

Outcome<StageResult> stage(const Manifest& m, const std::string& root) {
  const std::string defaultStagingRoot;
  return StageTrustedUpdate(m, root, defaultStagingRoot, std::chrono::seconds(30), testing::kKey,
                            testing::kChannel, testing::kTarget);
}

struct Case {
  const char* name;     // test name suffix
  bool forGood;         // every allocation fails from the chosen one on
  bool payloadMissing;  // the last payload is gone: the staging fails on its own after
                        // writing the others, so its folder is removed whatever memory is left
};

const Case kCases[] = {
    {"OneFailure", false, false},
    {"MemoryExhausted", true, false},
    {"OneFailureLastPayloadMissing", false, true},
    {"MemoryExhaustedLastPayloadMissing", true, true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StagingOutOfMemory : public ::testing::TestWithParam<Case> {};

TEST_P(StagingOutOfMemory, EveryAllocationEndsWithARecordAndItsFolderOrNeither) {
  testing::QuickSyncFileSystem quick;
  ScopedFileSystem scoped(quick);
  const Case& c = GetParam();
  int failed = 0;
  int leftovers = 0;
  int k = 1;
  for (;; ++k) {
    SCOPED_TRACE(std::string(c.name) + ", from allocation " + std::to_string(k));
    UpdateSandbox box;
    const Manifest m = box.manifest();
    if (c.payloadMissing) std::filesystem::remove(localPath(m.Files.back().URL));
    const std::string root = box.root();
    allowAllocationFailures();
    if (c.forGood) {
      exhaustMemoryFrom(k);
    } else {
      failAllocation(k);
    }
    Outcome<StageResult> staged = stage(m, root);
    const bool reached = !allocationFailurePending();
    failAllocation(0);
    allowAllocationFailures(false);
    if (!staged) {
      const bool missing = staged.error().message.starts_with("source file not found: ");
      EXPECT_TRUE(isOutOfMemory(staged.error()) || (c.payloadMissing && missing))
          << staged.error().message;
      EXPECT_TRUE(reached || missing) << staged.error().message;
    }
    EXPECT_FALSE(staged && c.payloadMissing) << "staged without a payload";
    ASSERT_NO_FATAL_FAILURE(expectRecordAndFolderOrNeither(box, staged.has_value()));
    if (!stagingFolders(root).discarded.empty()) {
      // What the failed staging could not remove, the next one does.
      ++leftovers;
      auto next = stage(box.manifest("1.3.0"), root);
      ASSERT_TRUE(next) << next.error().message;
      EXPECT_EQ(stagingFolders(root).discarded, std::vector<std::string>{});
    }
    if (!reached) break;
    if (!staged) ++failed;
  }
  std::printf("%s: %d points, %d failed, %d left a discarded folder\n", c.name, k - 1, failed,
              leftovers);
  EXPECT_GT(k, 100) << "the staging should allocate at every step";
  EXPECT_GT(failed, 0);
  if (c.forGood) {
    EXPECT_GT(leftovers, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StagingOutOfMemory, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

TEST(DurableOutOfMemory, AWriteWhoseTemporaryCannotBeRemovedEndsOnlyTheWrite) {
  testing::ScratchDir dir;
  InjectingFileSystem fs;
  fs.failWhere([](const InjectingFileSystem::Call& c) {
    if (c.op == "write") return EIO;
    return c.op == "unlink" ? EACCES : 0;
  });
  ScopedFileSystem scoped(fs);
  const std::string path = dir / "record.json";
  const json::Record value = json::Record::object({{"phase", "staged"}, {"file_count", 4}});
  int threw = 0;
  int k = 1;
  for (;; ++k) {
    SCOPED_TRACE("memory exhausted from allocation " + std::to_string(k));
    allowAllocationFailures();
    exhaustMemoryFrom(k);
    std::optional<Outcome<void>> wrote;
    try {
      wrote = writeJSONAtomic(path, value);
    } catch (const std::bad_alloc&) {
      ++threw;
    }
    const bool reached = !allocationFailurePending();
    failAllocation(0);
    allowAllocationFailures(false);
    if (!wrote) continue;
    ASSERT_FALSE(*wrote) << "a write that failed reported success";
    const Failure& failure = wrote->error();
    if (!reached) {
      EXPECT_EQ(failure.code, EIO) << failure.message;
      break;
    }
    EXPECT_TRUE(isOutOfMemory(failure) || failure.code == EIO) << failure.message;
  }
  EXPECT_GT(k, 10);
  EXPECT_GT(threw, 0);
}

}  // namespace
}  // namespace vorlane::selfupdate
