// Two apply processes at once on one staged update. Without a lock both pass the phase
// check: the second swaps every file and the first, failing later, writes "apply_failed"
// over the winner's record, after which rollback refuses. With the lock exactly one runs,
// the other is refused without touching anything, and rollback restores the old tree.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "selfupdate/fs.h"
#include "selfupdate/support/held_lock.h"
#include "selfupdate/support/quick_sync.h"
#include "selfupdate/support/update_tree.h"

namespace vorlane::selfupdate {
namespace {

using testing::UpdateSandbox;

constexpr const char* kNotReady = "no verified staged update is ready";

std::string busy(const UpdateSandbox& box) {
  return "another update apply, rollback or staging is in progress (" +
         *realFileSystem().realpath(box.root()) + "/.selfupdate-lock is locked)";
}

// Reads everything a child wrote to `fd` until it closes.
std::string drain(int fd) {
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Runs an apply in a child process that reports its error message (empty on success) on
// the returned pipe and exits 0 on success. `hook` runs in the child before the apply.
pid_t applyInChild(UpdateSandbox& box, testing::QuickSyncFileSystem& quick, int* report,
                   const std::function<void(InjectingFileSystem&)>& hook) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    InjectingFileSystem fs(quick);
    hook(fs);
    ScopedFileSystem scoped(fs);
    auto r = box.apply();
    std::string message = r ? "" : r.error().message;
    (void)!::write(out[1], message.data(), message.size());
    ::_exit(r ? 0 : 1);
  }
  ::close(out[1]);
  *report = out[0];
  return child;
}

int exitCode(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// One apply held at its first state write ("applying" not yet on disk, so the phase check
// still passes): a second apply and a rollback are refused and change nothing.
TEST(ConcurrentApply, SecondApplyWhileTheFirstIsHeldAtItsFirstStateWriteIsRefused) {
  testing::ScopedUpdateLockWait wait(std::chrono::milliseconds(300));
  testing::QuickSyncFileSystem quick;
  ScopedFileSystem scoped(quick);
  UpdateSandbox box;
  Manifest m = box.manifest();
  ASSERT_TRUE(box.stage(m));
  int atStateWrite[2], resume[2];
  ASSERT_EQ(::pipe(atStateWrite), 0);
  ASSERT_EQ(::pipe(resume), 0);
  int report = -1;
  bool held = false;  // in the child; the rule is copied at every step, so kept out here
  pid_t first = applyInChild(box, quick, &report, [&](InjectingFileSystem& fs) {
    ::close(atStateWrite[0]);
    ::close(resume[1]);
    fs.failWhere([&](const InjectingFileSystem::Call& c) {
      if (!held && c.op == "rename" && c.path2.ends_with("/.selfupdate-state.json")) {
        held = true;
        (void)!::write(atStateWrite[1], "h", 1);
        char go;
        (void)!::read(resume[0], &go, 1);
      }
      return 0;
    });
  });
  ASSERT_GT(first, 0);
  ::close(atStateWrite[1]);
  ::close(resume[0]);
  char h = 0;
  ASSERT_EQ(::read(atStateWrite[0], &h, 1), 1) << "the first apply never reached its state write";
  ::close(atStateWrite[0]);

  ASSERT_TRUE(box.state());
  ASSERT_EQ(box.state()->Phase, "staged");
  auto second = box.apply();
  ASSERT_FALSE(second) << "a second apply ran beside the first";
  EXPECT_EQ(second.error().message, busy(box));
  auto rollback = box.rollback();
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error().message, busy(box));
  EXPECT_EQ(testing::snapshot(box.root(), true), box.oldTree());

  (void)!::write(resume[1], "g", 1);
  ::close(resume[1]);
  std::string firstError = drain(report);
  EXPECT_EQ(exitCode(first), 0) << firstError;
  EXPECT_EQ(testing::snapshot(box.root(), true), box.newTree(m));
  ASSERT_TRUE(box.state());
  EXPECT_EQ(box.state()->Phase, "applied_restart_required");
  auto restored = box.rollback();
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(testing::snapshot(box.root(), true), box.oldTree());
}

// Two applies released together, several times: exactly one wins, the other is refused
// by the lock (or, when it starts after the winner ended, by the phase check), and the
// rollback restores exactly the old tree.
TEST(ConcurrentApply, TwoAppliesStartedTogetherExactlyOneWins) {
  testing::QuickSyncFileSystem quick;
  ScopedFileSystem scoped(quick);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    UpdateSandbox box;
    Manifest m = box.manifest();
    ASSERT_TRUE(box.stage(m));
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t children[2];
    int reports[2];
    for (int i = 0; i < 2; ++i) {
      children[i] = applyInChild(box, quick, &reports[i], [&](InjectingFileSystem&) {
        ::close(gate[1]);
        char c;
        (void)!::read(gate[0], &c, 1);  // end of file once the parent closes the gate
      });
      ASSERT_GT(children[i], 0);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int wins = 0;
    for (int i = 0; i < 2; ++i) {
      std::string message = drain(reports[i]);
      int code = exitCode(children[i]);
      if (code == 0) {
        ++wins;
      } else {
        EXPECT_EQ(code, 1);
        EXPECT_TRUE(message == busy(box) || message == kNotReady) << message;
      }
    }
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(testing::snapshot(box.root(), true), box.newTree(m));
    auto restored = box.rollback();
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(testing::snapshot(box.root(), true), box.oldTree());
  }
}

}  // namespace
}  // namespace vorlane::selfupdate
