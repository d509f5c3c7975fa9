// The fixture of the stage, apply and rollback tests: a fresh sandbox per test, with the
// engine's file system the real one whose flushes are counted but not carried out.
#pragma once

#include <gtest/gtest.h>

#include "selfupdate/fs.h"
#include "selfupdate/support/quick_sync.h"
#include "selfupdate/support/update_tree.h"

namespace vorlane::selfupdate::testing {

class SandboxTest : public ::testing::Test {
 protected:
  // Stages `m`, which must succeed.
  StageResult stage(const Manifest& m) {
    auto staged = sandbox.stage(m);
    EXPECT_TRUE(staged) << staged.error().message;
    return staged.value_or(StageResult{});
  }

  QuickSyncFileSystem quick;
  ScopedFileSystem scoped{quick};
  UpdateSandbox sandbox;
};

}  // namespace vorlane::selfupdate::testing
