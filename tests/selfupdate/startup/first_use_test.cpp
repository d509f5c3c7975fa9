// A fresh process whose start, or whose first update check and staging after it, has one
// allocation fail: each allocation in turn, libcrypto's and libcurl's included, from the
// start's set-up of the engine's libraries on. Whichever fails, the start ends with a
// failure that says memory ran out, or the first check and staging end with one (or
// succeed); the process never crashes, and the next check and staging succeed, so nothing
// the failure touched stays broken. Each case is a forked process of its own, since the
// libraries build their shared state once, on first use.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <thread>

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
  kWrong = 1,            // a failure that did not say memory, or a later check that failed
  kNotReached = 20,      // the chosen allocation never came: every point has been tried
  kStartRefused = 21,    // the set-up failed, saying memory ran out
  kStartGotOver = 22,    // the set-up got over the failure, and what it set up works
  kFirstUseFailed = 23,  // the first check or staging failed, saying memory ran out
  kFirstUseWorked = 24,  // the first check and staging got over the failure
};

bool saysMemoryRanOut(const Failure& failure) {
  return isOutOfMemory(failure) &&
         (failure.message.find("out of memory") != std::string::npos ||
          failure.message.find("cannot allocate memory") != std::string::npos);
}

Ending wrong(const char* step, const Failure& failure) {
  std::fprintf(stderr, "%s: %s\n", step, failure.message.c_str());
  return kWrong;
}

// The update check and staging a request makes: the manifest fetched, verified, staged. On a
// thread of its own, as a request is served.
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

// Whether a signed manifest verifies, with its digest, on a thread of its own.
bool verifies() {
  Manifest m;
  m.Version = "1.2.0";
  m.Channel = testing::kChannel;
  m.Target = testing::kTarget;
  auto sha = sha256Hex("payload");
  if (!sha) return false;
  m.Files.push_back(ManifestFile{"bin/agent", *sha, "file:///payload", 7, true});
  auto signature = SignManifest(m, testing::kKey);
  if (!signature) return false;
  m.Signature = *signature;
  bool verified = false;
  std::thread([&] {
    verified = VerifyTrustedManifest(m, testing::kKey, testing::kChannel, testing::kTarget) &&
               ManifestDigest(m);
  }).join();
  return verified;
}

Ending firstUseWithFailure(int k) {
  if (!agent::testing::routeLibraryAllocations()) return kWrong;
  allowAllocationFailures();
  failAllocation(k);
  auto ready = SetUpLibraries();
  allowAllocationFailures(false);
  if (!ready) {
    return saysMemoryRanOut(ready.error()) ? kStartRefused : wrong("set-up", ready.error());
  }
  if (!allocationFailurePending()) return verifies() ? kStartGotOver : kWrong;
  // Made with allocations working (this thread has opted out): a sandbox and a signed
  // manifest.
  testing::QuickSyncFileSystem quick;
  ScopedFileSystem scoped(quick);
  testing::UpdateSandbox box;
  auto text = json::encode(manifestRecord(box.manifest()));
  if (!text) return kWrong;
  const std::string source = box.payloads() + "/manifest.json";
  testing::writeFile(source, *text);
  const std::string root = box.root();
  Outcome<StageResult> first = checkAndStage(source, root, true);
  const bool reached = !allocationFailurePending();
  failAllocation(0);
  if (!first && !reached) return wrong("first use without a failure", first.error());
  if (!first && !saysMemoryRanOut(first.error())) return wrong("first use", first.error());
  if (auto next = checkAndStage(source, root, false); !next) return wrong("next use", next.error());
  if (!reached) return kNotReached;
  return first ? kFirstUseWorked : kFirstUseFailed;
}

// Starts the case of allocation `k` in a forked process.
pid_t startCase(int k) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int ending = firstUseWithFailure(k);
    std::fflush(nullptr);
    ::_exit(ending);
  }
  return pid;
}

TEST(FirstUseAfterStart, OneAllocationFailingAnywhereEndsTheStartOrTheRequestSayingSo) {
  // A few cases at a time; once one finds its allocation never comes, no later one will.
  constexpr std::size_t kAtOnce = 3;
  std::map<pid_t, int> running;
  std::map<int, int> endings;
  int next = 1;
  int points = 0;
  bool allTried = false;
  while (!running.empty() || !allTried) {
    while (!allTried && running.size() < kAtOnce) {
      const pid_t pid = startCase(next);
      ASSERT_GT(pid, 0);
      running[pid] = next++;
    }
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    ASSERT_GT(pid, 0);
    const int k = running[pid];
    running.erase(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "allocation " << k << ": ended by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    const int ending = WEXITSTATUS(status);
    ASSERT_NE(ending, kWrong) << "allocation " << k;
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
