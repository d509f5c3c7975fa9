// A fresh process whose start, or whose first update check and staging after it, has one
// allocation fail: each allocation in turn, libcrypto's and libcurl's included, from the
// start's set-up of the engine's libraries on. Whichever fails, the start ends with a
// failure that says memory ran out, or the first check and staging end with one (or
// succeed); the process never crashes, and the next check and staging succeed, so nothing
// the failure touched stays broken. Each case is a forked process of its own, since the
// libraries build their shared state once, on first use; the signed manifest and its
// payloads are made beforehand by another one, so that nothing in a case uses the libraries
// before its start does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/failing_new.h"
#include "agent/library_allocations.h"
#include "base/json.h"
#include "selfupdate/fetch.h"
#include "selfupdate/libraries.h"
#include "selfupdate/support/quick_sync.h"
#include "selfupdate/support/update_tree.h"

namespace vorlane::selfupdate {
namespace {

using agent::testing::allocationFailurePending;
using agent::testing::allowAllocationFailures;
using agent::testing::failAllocation;

// How a case ended, as the forked process's exit status.
enum Ending : int {
  kWrong = 1,            // a failure that did not say memory, or a later use that failed
  kNotReached = 20,      // the chosen allocation never came: every point has been tried
  kStartRefused = 21,    // the set-up failed, saying memory ran out
  kStartGotOver = 22,    // the set-up got over the failure, and what it set up works
  kFirstUseFailed = 23,  // the first check or staging failed, saying memory ran out
  kFirstUseWorked = 24,  // the first check and staging got over the failure
};

// Runs `body` in a forked process and returns its exit status, or -1 after writing how it
// ended otherwise (a signal) on standard error.
template <class Body>
pid_t forkCase(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int status = body();
    std::fflush(nullptr);
    ::_exit(status);
  }
  return pid;
}

int endingOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::fprintf(stderr, "ended by signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return -1;
}

bool saysMemoryRanOut(const Failure& failure) {
  return isOutOfMemory(failure) &&
         (failure.message.find("out of memory") != std::string::npos ||
          failure.message.find("cannot allocate memory") != std::string::npos);
}

Ending wrong(const char* step, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", step, what.c_str());
  return kWrong;
}

// The update check and staging a request makes: the manifest fetched, verified, staged
// into `root`. On a thread of its own, as a request is served.
Outcome<StageResult> checkAndStage(const std::string& source, const std::string& root,
                                   bool failing) {
  const std::string defaultStagingRoot;
  Outcome<StageResult> staged = std::unexpected(Failure{});
  std::thread([&] {
    allowAllocationFailures(failing);
    auto m = FetchManifest(source, std::chrono::seconds(30));
    staged = m ? StageTrustedUpdate(*m, root, defaultStagingRoot, std::chrono::seconds(30),
                                    testing::kKey, testing::kChannel, testing::kTarget)
               : forward(m.error());
    allowAllocationFailures(false);
  }).join();
  return staged;
}

// A case: the start with allocation `k` failing, then, when the start is through and the
// failure still to come, the first check and staging of the manifest at `source` into a
// new install root below `dir`, and the next one.
Ending firstUseWithFailure(int k, const std::string& source, const std::string& dir) {
  if (!agent::testing::routeLibraryAllocations()) return wrong("routing", "too late");
  allowAllocationFailures();
  failAllocation(k);
  auto ready = SetUpLibraries();
  allowAllocationFailures(false);
  if (!ready) {
    if (saysMemoryRanOut(ready.error())) return kStartRefused;
    return wrong("set-up", ready.error().message);
  }
  const bool failedInStart = !allocationFailurePending();
  testing::QuickSyncFileSystem quick;
  ScopedFileSystem scoped(quick);
  const std::string root = dir + "/root-" + std::to_string(k);
  std::filesystem::create_directories(root);
  Outcome<StageResult> first = checkAndStage(source, root, !failedInStart);
  const bool reached = !allocationFailurePending();
  failAllocation(0);
  Ending ending = kWrong;
  if (failedInStart) {
    ending = first ? kStartGotOver : wrong("first use after the start", first.error().message);
  } else if (!first && !reached) {
    ending = wrong("first use without a failure", first.error().message);
  } else if (!first && !saysMemoryRanOut(first.error())) {
    ending = wrong("first use", first.error().message);
  } else if (auto next = checkAndStage(source, root, false); !next) {
    ending = wrong("next use", next.error().message);
  } else if (!reached) {
    ending = kNotReached;
  } else {
    ending = first ? kFirstUseWorked : kFirstUseFailed;
  }
  std::filesystem::remove_all(root);
  return ending;
}

TEST(FirstUseAfterStart, OneAllocationFailingAnywhereEndsTheStartOrTheRequestSayingSo) {
  testing::ScratchDir dir;
  const std::string source = dir / "manifest.json";
  const pid_t prepared = forkCase([&] {
    if (!SetUpLibraries()) return 1;
    const Manifest m = testing::signedManifest(
        "1.2.0", {{"bin/agent", "agent"}, {"lib/core.dylib", "core"}}, dir / "payloads");
    auto text = json::encode(manifestRecord(m));
    if (!text) return 1;
    testing::writeFile(source, *text);
    return 0;
  });
  int status = 0;
  ASSERT_EQ(::waitpid(prepared, &status, 0), prepared);
  ASSERT_EQ(endingOf(status), 0);

  // A few cases at a time; once one finds its allocation never comes, no later one will.
  constexpr std::size_t kAtOnce = 3;
  std::map<pid_t, int> running;
  std::map<int, int> endings;
  int next = 1;
  int points = 0;
  bool allTried = false;
  while (!running.empty() || !allTried) {
    while (!allTried && running.size() < kAtOnce) {
      const int k = next++;
      const pid_t pid = forkCase([&] { return firstUseWithFailure(k, source, dir.path()); });
      ASSERT_GT(pid, 0);
      running[pid] = k;
    }
    const pid_t pid = ::waitpid(-1, &status, 0);
    ASSERT_GT(pid, 0);
    const int k = running[pid];
    running.erase(pid);
    const int ending = endingOf(status);
    ASSERT_GE(ending, kNotReached) << "allocation " << k;
    if (ending == kNotReached) {
      allTried = true;
    } else {
      ++endings[ending];
      ++points;
    }
  }
  std::printf(
      "%d allocations failed in turn: %d refused the start, %d the start got over, "
      "%d ended the first use, %d the first use got over\n",
      points, endings[kStartRefused], endings[kStartGotOver], endings[kFirstUseFailed],
      endings[kFirstUseWorked]);
  EXPECT_GT(endings[kStartRefused], 0);
  EXPECT_GT(endings[kFirstUseFailed], 100);
}

}  // namespace
}  // namespace vorlane::selfupdate
