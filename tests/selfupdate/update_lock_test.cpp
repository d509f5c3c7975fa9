#include "selfupdate/update_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "selfupdate/support/held_lock.h"
#include "selfupdate/support/sandbox_fixture.h"
#include "selfupdate/support/update_tree.h"

namespace vorlane::selfupdate {
namespace {

using testing::HeldLock;
using testing::readFile;

class UpdateLocking : public testing::SandboxTest {
 protected:
  std::string busy() {
    return "another update apply, rollback or staging is in progress (" +
           *realFileSystem().realpath(sandbox.root()) + "/.selfupdate-lock is locked)";
  }
  std::string statePath() { return sandbox.root() + "/.selfupdate-state.json"; }

  // Every refusal is the engine's own, worded alike, and changes nothing.
  template <class AnyOutcome>
  void expectBusy(const AnyOutcome& r, const char* what) {
    ASSERT_FALSE(r) << what << " went ahead while the lock was held";
    EXPECT_EQ(r.error().message, busy()) << what;
    EXPECT_TRUE(r.error().isEngine()) << what;
  }
};

TEST_F(UpdateLocking, WhileAnApplyHoldsItEveryOtherUpdateStepIsRefusedAndChangesNothing) {
  Manifest m = sandbox.manifest();
  ASSERT_NO_FATAL_FAILURE(stage(m));
  const std::string staged = readFile(statePath());
  const std::string stagingRoot = sandbox.root() + "/.selfupdate-staging";
  {
    HeldLock other(sandbox.root(), LOCK_EX);
    ASSERT_TRUE(other.held());
    expectBusy(sandbox.apply(), "apply");
    expectBusy(sandbox.rollback(), "rollback");
    expectBusy(sandbox.stage(sandbox.manifest("1.3.0")), "staging");
    EXPECT_EQ(readFile(statePath()), staged);
    EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree());
    EXPECT_FALSE(testing::exists(sandbox.root() + "/.selfupdate-backup"));
    EXPECT_EQ(testing::listDir(stagingRoot).size(), 1u);
  }
  ASSERT_TRUE(sandbox.apply()) << "the lock is free again";
  const std::string applied = readFile(statePath());
  {
    HeldLock other(sandbox.root(), LOCK_EX);
    ASSERT_TRUE(other.held());
    expectBusy(sandbox.rollback(), "rollback");
    EXPECT_EQ(readFile(statePath()), applied);
    EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.newTree(m));
  }
  ASSERT_TRUE(sandbox.rollback());
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree());
}

TEST_F(UpdateLocking, StagingsShareItButKeepApplyOut) {
  HeldLock staging(sandbox.root(), LOCK_SH);
  ASSERT_TRUE(staging.held());
  ASSERT_NO_FATAL_FAILURE(stage(sandbox.manifest()));
  expectBusy(sandbox.apply(), "apply");
  EXPECT_EQ(record().Phase, "staged");
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree());
}

// The kernel drops the lock of a process that dies, so a killed apply never blocks the next.
TEST_F(UpdateLocking, AHolderThatDiesReleasesIt) {
  ASSERT_NO_FATAL_FAILURE(stage(sandbox.manifest()));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto lock = lockUpdates(*realFileSystem().realpath(sandbox.root()), LockMode::Exclusive);
    char held = lock ? 'y' : 'n';
    (void)!::write(ready[1], &held, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(held, 'y');
  expectBusy(sandbox.apply(), "apply");
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto applied = sandbox.apply();
  EXPECT_TRUE(applied) << applied.error().message;
}

// A lock file replaced by a link is refused, so nothing is created where it points.
TEST_F(UpdateLocking, ALockFileThatIsALinkIsRefused) {
  ASSERT_NO_FATAL_FAILURE(stage(sandbox.manifest()));
  const std::string target = sandbox.outside() + "/made-by-the-lock";
  const std::string lockFile = testing::lockFileOf(sandbox.root());
  ::unlink(lockFile.c_str());  // staging made it
  ASSERT_EQ(::symlink(target.c_str(), lockFile.c_str()), 0);
  auto r = sandbox.apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "update lock final destination is a symlink/reparse point: " +
                                   *realFileSystem().realpath(sandbox.root()) +
                                   "/.selfupdate-lock");
  EXPECT_FALSE(testing::exists(target));
  EXPECT_EQ(record().Phase, "staged");
}

}  // namespace
}  // namespace vorlane::selfupdate
