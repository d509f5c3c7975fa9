#include "selfupdate/update_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "selfupdate/support/held_lock.h"
#include "selfupdate/support/quick_sync.h"
#include "selfupdate/support/sandbox_fixture.h"
#include "selfupdate/support/update_tree.h"

namespace vorlane::selfupdate {
namespace {

using namespace std::chrono_literals;
using testing::HeldLock;
using testing::readFile;

constexpr auto kShortWait = 300ms;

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

  // Apply and rollback give a held lock this long before they refuse.
  testing::ScopedUpdateLockWait wait{kShortWait};
};

// While another holds the lock (an apply or rollback exclusively, a staging shared), apply
// and rollback wait the hold out and, as it lasts, refuse and change nothing. A staging is
// kept out only by an exclusive hold: stagings share the lock.
class UpdateLockingWhileHeld : public UpdateLocking, public ::testing::WithParamInterface<int> {};

TEST_P(UpdateLockingWhileHeld, ApplyAndRollbackWaitThenRefuseAndChangeNothing) {
  const int how = GetParam();
  Manifest m = sandbox.manifest();
  ASSERT_NO_FATAL_FAILURE(stage(m));
  const std::string staged = readFile(statePath());
  const std::string stagingRoot = sandbox.root() + "/.selfupdate-staging";
  {
    HeldLock other(sandbox.root(), how);
    ASSERT_TRUE(other.held());
    const auto began = std::chrono::steady_clock::now();
    expectBusy(sandbox.apply(), "apply");
    EXPECT_GE(std::chrono::steady_clock::now() - began, kShortWait) << "refused without waiting";
    expectBusy(sandbox.rollback(), "rollback");
    EXPECT_EQ(readFile(statePath()), staged);
    EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree());
    EXPECT_FALSE(testing::exists(sandbox.root() + "/.selfupdate-backup"));
    auto again = sandbox.stage(sandbox.manifest("1.3.0"));
    if (how == LOCK_EX) {
      expectBusy(again, "staging");
      EXPECT_EQ(readFile(statePath()), staged);
      EXPECT_EQ(testing::listDir(stagingRoot).size(), 1u);
    } else {
      EXPECT_TRUE(again) << "stagings share the lock: " << again.error().message;
    }
  }
  ASSERT_TRUE(sandbox.apply()) << "the lock is free again";
  const std::string applied = readFile(statePath());
  {
    HeldLock other(sandbox.root(), how);
    ASSERT_TRUE(other.held());
    expectBusy(sandbox.rollback(), "rollback");
    EXPECT_EQ(readFile(statePath()), applied);
    EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.newTree(m));
  }
  ASSERT_TRUE(sandbox.rollback());
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree());
}

INSTANTIATE_TEST_SUITE_P(Holders, UpdateLockingWhileHeld, ::testing::Values(LOCK_EX, LOCK_SH),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == LOCK_EX ? "ApplyOrRollback"
                                                                    : "Staging");
                         });

// A hold that ends within the wait (a staging recording, as a supervisor started by that
// very record change meets it) is waited out, and the command runs.
TEST_F(UpdateLocking, ApplyAndRollbackWaitOutAShortHold) {
  testing::ScopedUpdateLockWait patient(5s);
  ASSERT_NO_FATAL_FAILURE(stage(sandbox.manifest()));
  struct Case {
    const char* name;
    int how;
    std::function<bool()> run;
  };
  const std::vector<Case> cases = {
      {"apply during a staging's hold", LOCK_SH, [&] { return sandbox.apply().has_value(); }},
      {"rollback during an apply's hold", LOCK_EX, [&] { return sandbox.rollback().has_value(); }},
  };
  for (const Case& c : cases) {
    HeldLock other(sandbox.root(), c.how);
    ASSERT_TRUE(other.held()) << c.name;
    std::thread releaser([&] {
      std::this_thread::sleep_for(200ms);
      other.release();
    });
    const auto began = std::chrono::steady_clock::now();
    const bool ran = c.run();
    const auto took = std::chrono::steady_clock::now() - began;
    releaser.join();
    EXPECT_TRUE(ran) << c.name;
    EXPECT_GE(took, 200ms) << c.name << " ran while the lock was held";
  }
  EXPECT_EQ(record().Phase, "rolled_back_restart_required");
  EXPECT_EQ(testing::snapshot(sandbox.root(), true), sandbox.oldTree());
}

// Apply and rollback hold the lock exclusively from the moment they take it until their
// last step: at every file-system step after that, not even a shared hold can be had.
TEST_F(UpdateLocking, ApplyAndRollbackHoldItExclusivelyToTheirLastStep) {
  ASSERT_NO_FATAL_FAILURE(stage(sandbox.manifest()));
  struct Case {
    const char* name;
    std::function<bool()> run;
  };
  const std::vector<Case> cases = {
      {"apply", [&] { return sandbox.apply().has_value(); }},
      {"rollback", [&] { return sandbox.rollback().has_value(); }},
  };
  for (const Case& c : cases) {
    InjectingFileSystem fs(quick);
    bool locked = false;
    std::size_t after = 0;
    std::vector<std::string> unguarded;
    fs.failWhere([&](const InjectingFileSystem::Call& call) {
      if (locked) {
        ++after;
        if (testing::lockIsFree(sandbox.root(), LOCK_SH)) {
          unguarded.push_back(call.op + " " + call.path + " " + call.path2);
        }
      }
      locked = locked || call.op == "lock";
      return 0;
    });
    ScopedFileSystem use(fs);
    ASSERT_TRUE(c.run()) << c.name;
    EXPECT_GT(after, 10u) << c.name;
    EXPECT_EQ(unguarded, std::vector<std::string>{}) << c.name << " let the lock go early";
  }
}

// A staging's final hold lasts until its record is on disk, so no apply can begin between
// its check and its write.
TEST_F(UpdateLocking, StagingHoldsItUntilItsRecordIsWritten) {
  InjectingFileSystem fs(quick);
  int probes = 0;
  bool applyCouldBegin = false;
  fs.failWhere([&](const InjectingFileSystem::Call& call) {
    if (call.op == "rename" && call.path2.ends_with("/.selfupdate-state.json")) {
      ++probes;
      applyCouldBegin = applyCouldBegin || testing::lockIsFree(sandbox.root(), LOCK_EX);
    }
    return 0;
  });
  ScopedFileSystem use(fs);
  ASSERT_NO_FATAL_FAILURE(stage(sandbox.manifest()));
  EXPECT_EQ(probes, 1);
  EXPECT_FALSE(applyCouldBegin);
}

// The lock file is readable by all, whatever the umask, so a service running as another
// user than the supervisor that created it can still open it; a file left 0600 before is
// mended by the next holder that owns it.
TEST_F(UpdateLocking, TheLockFileIsReadableByAll) {
  const std::string lockFile = testing::lockFileOf(sandbox.root());
  const mode_t mask = ::umask(077);
  auto refused = sandbox.apply();
  ::umask(mask);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no verified staged update is ready");
  EXPECT_EQ(testing::permissions(lockFile), 0644u);
  ASSERT_EQ(::chmod(lockFile.c_str(), 0600), 0);
  ASSERT_FALSE(sandbox.rollback());
  EXPECT_EQ(testing::permissions(lockFile), 0644u);
  if (::geteuid() != 0) GTEST_SKIP() << "taking the lock as another user needs root";

  // The other user: opening read-only is all it needs.
  ASSERT_EQ(::chmod(sandbox.root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(std::filesystem::path(sandbox.root()).parent_path().c_str(), 0755), 0);
  const std::string realRoot = *realFileSystem().realpath(sandbox.root());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // A folder above the temporary directory closed to others (a chroot made by mktemp,
    // say) keeps this user out of the whole tree, lock or no lock.
    if (::access(realRoot.c_str(), X_OK) != 0) ::_exit(4);
    auto lock = lockUpdates(realRoot, LockMode::Shared);
    ::_exit(lock ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "the other user cannot reach " << realRoot;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user could not take the lock";
  EXPECT_EQ(testing::permissions(lockFile), 0644u);
}

// A FIFO swapped in for the lock file after its check would hold a blocking open until a
// writer came; the open does not wait, and what it opened is refused.
TEST_F(UpdateLocking, ALockFileSwappedForAFifoIsRefusedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(stage(sandbox.manifest()));
  const std::string staged = readFile(statePath());
  const std::string lockFile = testing::lockFileOf(sandbox.root());
  InjectingFileSystem fs(quick);
  fs.failWhere([&](const InjectingFileSystem::Call& call) {
    if (call.op == "open" && call.path.ends_with("/.selfupdate-lock")) {
      ::unlink(lockFile.c_str());
      if (::mkfifo(lockFile.c_str(), 0644) != 0) return EIO;
    }
    return 0;
  });
  ScopedFileSystem use(fs);
  auto applying = std::async(std::launch::async, [&] { return sandbox.apply(); });
  if (applying.wait_for(10s) != std::future_status::ready) {
    // Let the blocked open through so the test can end.
    int writer = ::open(lockFile.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    (void)applying.get();
    if (writer >= 0) ::close(writer);
    FAIL() << "apply blocked opening a FIFO at the lock name";
  }
  auto r = applying.get();
  ASSERT_FALSE(r) << "apply went ahead on a FIFO";
  EXPECT_EQ(r.error().message,
            "update lock is not a regular file: " + *realFileSystem().realpath(sandbox.root()) +
                "/.selfupdate-lock");
  EXPECT_EQ(readFile(statePath()), staged);
}

// A hard link at the lock name makes it another file's name too: that file's mode is not
// the lock's to change.
TEST_F(UpdateLocking, AHardLinkAtTheLockNameKeepsItsMode) {
  const std::string lockFile = testing::lockFileOf(sandbox.root());
  const std::string theirs = sandbox.outside() + "/private";
  testing::writeFile(theirs, "someone's secret");
  ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);
  ASSERT_EQ(::link(theirs.c_str(), lockFile.c_str()), 0);
  auto r = sandbox.apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no verified staged update is ready");
  EXPECT_EQ(testing::permissions(theirs), 0600u);
}

// The wait of apply and rollback as the README gives it: a hold that outlasts it is waited
// out for 5 seconds, retried with pauses that begin short and grow to at most 100 ms (no
// spin on the lock, no pauses so long they oversleep a hold's end), then refused. A staging
// meeting the same hold is refused at once, after one try.
TEST(UpdateLockWait, ApplyAndRollbackWaitFiveSecondsStagingNotAtAll) {
  testing::QuickSyncFileSystem quick;
  ScopedFileSystem scoped(quick);
  testing::UpdateSandbox sandbox;
  ASSERT_TRUE(sandbox.stage(sandbox.manifest()));
  const Manifest next = sandbox.manifest("1.3.0");
  testing::HeldLock other(sandbox.root(), LOCK_EX);
  ASSERT_TRUE(other.held());

  std::mutex mu;
  std::map<std::thread::id, int> tries;
  InjectingFileSystem fs(quick);
  fs.failWhere([&](const InjectingFileSystem::Call& call) {
    if (call.op != "lock") return 0;
    std::lock_guard lock(mu);
    // A spin would try millions of times: stop it early, as a failure of its own.
    return ++tries[std::this_thread::get_id()] > 1000 ? EIO : 0;
  });
  ScopedFileSystem use(fs);

  struct Run {
    const char* name;
    std::function<bool()> op;
    std::chrono::steady_clock::duration took{};
    int tries = 0;
  };
  std::vector<Run> runs = {
      {"apply", [&] { return sandbox.apply().has_value(); }},
      {"rollback", [&] { return sandbox.rollback().has_value(); }},
      {"staging", [&] { return sandbox.stage(next).has_value(); }},
  };
  std::vector<std::thread> threads;
  for (Run& run : runs) {
    threads.emplace_back([&] {
      const auto began = std::chrono::steady_clock::now();
      EXPECT_FALSE(run.op()) << run.name << " went ahead while the lock was held";
      run.took = std::chrono::steady_clock::now() - began;
      std::lock_guard lock(mu);
      run.tries = tries[std::this_thread::get_id()];
    });
  }
  for (std::thread& t : threads) t.join();

  for (const Run& run : {runs[0], runs[1]}) {
    EXPECT_GE(run.took, 4900ms) << run.name << " gave up early";
    EXPECT_LT(run.took, 7s) << run.name << " waited far beyond 5 s";
    EXPECT_GE(run.tries, 25) << run.name << " backed off past 100 ms between tries";
    EXPECT_LE(run.tries, 80) << run.name << " tried the lock without pausing";
  }
  EXPECT_LT(runs[2].took, 1s) << "staging waited for the lock";
  EXPECT_EQ(runs[2].tries, 1) << "staging retried the lock";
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
