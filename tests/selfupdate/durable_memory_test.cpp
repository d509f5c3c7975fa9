// A durable write whose data step fails (EIO) and whose temporary then cannot be removed
// (EACCES), with every allocation failing from each point on: the temporary's clean-up, which
// words the failed removal and so allocates, runs out of memory too. The write fails, saying
// why, or throws std::bad_alloc to its caller; the process goes on.
#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include "agent/failing_new.h"
#include "selfupdate/durable.h"
#include "selfupdate/fs.h"
#include "selfupdate/support/scratch_dir.h"

namespace vorlane::selfupdate {
namespace {

using agent::testing::allocationFailurePending;
using agent::testing::allowAllocationFailures;
using agent::testing::exhaustMemoryFrom;
using agent::testing::failAllocation;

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
