// The fixture of the stage, apply and rollback tests: a fresh sandbox per test, with the
// engine's file system the real one whose flushes are counted but not carried out.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "selfupdate/fs.h"
#include "selfupdate/support/quick_sync.h"
#include "selfupdate/support/update_tree.h"

namespace vorlane::selfupdate::testing {

class SandboxTest : public ::testing::Test {
 protected:
  // Stages `m`, which must succeed, into `*out` when given. Call it as
  // ASSERT_NO_FATAL_FAILURE(stage(m)): a test that went on after a failed staging would aim
  // its next steps at an empty staging directory, that is at paths outside the sandbox.
  void stage(const Manifest& m, StageResult* out = nullptr) {
    auto staged = sandbox.stage(m);
    ASSERT_TRUE(staged) << "staging failed: " << staged.error().message;
    if (out != nullptr) *out = std::move(*staged);
  }

  // The state record, which the test expects to exist. A missing or unreadable one fails
  // the test and reads as a record whose phase is "<none>".
  State record() {
    std::optional<State> s = sandbox.state();
    if (s) return *s;
    ADD_FAILURE() << "no readable state record in " << sandbox.root();
    State none;
    none.Phase = "<none>";
    return none;
  }

  QuickSyncFileSystem quick;
  ScopedFileSystem scoped{quick};
  UpdateSandbox sandbox;
};

}  // namespace vorlane::selfupdate::testing
