/*
 * Tests the background self-update loop: when it first wakes and how it splits sleeps, its
 * check-stage cycle, and the status record it shares with the status endpoint. The loop takes its
 * effects (sleep, clock, log, root, pid, manifest timeout) from UpdateLoopEffects. The fixture
 * therefore drives it deterministically: sleep counts cycles and returns false to stop the loop,
 * the clock is fixed, and log lines are collected. Each test arranges a manifest or state record
 * in the sandbox and checks the logged lines, the counters in SelfupdateStatus, and what was or
 * was not written to disk. The last test reads snapshots concurrently with writes to show each
 * snapshot comes from one whole recordCheck.
 */
#include "update/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include "agent/update_test_fixture.h"
#include "selfupdate/state.h"
#include "selfupdate/support/http_server.h"

namespace vorlane::agent {
namespace {

using std::chrono::seconds;
using testing::UpdateSandbox;

// In every positive-interval row, the delay equals min(interval, 60) plus pid modulo min(interval,
// 30). For example, interval 45 with pid 1000 gives 45 + 1000 % 30 = 55, and interval 10 with pid
// 1003 gives 10 + 3 = 13. Zero and negative intervals give 1.
TEST(UpdateLoopDelay, FirstCheckSpreadsAgentsByProcessId) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t interval;
    int64_t pid;
    int64_t want;
  } cases[] = {
      {1, 4242, 1},      {10, 1003, 13},    {10, 1010, 10},    {45, 1000, 55},
      {60, 1000, 70},    {21600, 1000, 70}, {21600, 1001, 71}, {21600, 990, 60},
      {kHuge, 1019, 89}, {0, 7, 1},         {-5, 7, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstCheckDelay(c.interval, c.pid), seconds(c.want))
        << "interval " << c.interval << " pid " << c.pid;
  }
}

// Slices are at most 3600 seconds each. For example, 10000 becomes 3600 + 3600 + 2800. Zero or
// negative totals produce no sleep call at all.
TEST(UpdateLoopDelay, LongWaitsAreSlicedAndShortOnesAreExact) {
  struct Case {
    int64_t total;
    std::vector<int64_t> slices;
  } cases[] = {
      {0, {}}, {-3, {}}, {1, {1}}, {3600, {3600}}, {10000, {3600, 3600, 2800}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> got;
    sleepInSlices(seconds(c.total), [&](seconds s) { got.push_back(s.count()); });
    EXPECT_EQ(got, c.slices) << c.total;
  }
}

// Runs the loop over a sandbox for `cycles` cycles; `between` runs in each sleep after
// the first delay, before the next cycle.
class UpdateLoop : public ::testing::Test {
 protected:
  void run(int cycles, const Config& cfg, std::function<void(int)> between = {}) {
    int sleeps = 0;
    UpdateLoopEffects fx;
    // The first call is the initial delay. Each later call follows a finished cycle. Returning
    // false on call number `cycles` ends the loop, so `slept` holds cycles + 1 entries.
    fx.sleep = [&](seconds s) {
      slept.push_back(s.count());
      // `between` gets the number of cycles done so far, so between(1) runs after the first cycle.
      if (sleeps > 0 && between) between(sleeps);
      return sleeps++ < cycles;
    };
    // A fixed clock makes LastCheck predictable: every check is stamped 1700000000.
    fx.now = [] { return std::chrono::system_clock::time_point(seconds(1700000000)); };
    fx.log = [&](std::string_view line) { lines.emplace_back(line); };
    // Resolved on every call, so a test can swap in a `root` function that fails or changes
    // mid-run.
    fx.root = [&] { return root ? root() : box.root(); };
    fx.pid = 1000;
    // Kept short so a stalled server costs each cycle only this much.
    fx.manifestTimeout = std::chrono::milliseconds(300);
    runUpdateLoop(cfg, status, fx);
  }
  void run(int cycles) { run(cycles, box.config()); }

  UpdateSandbox box;
  SelfupdateStatus status;
  std::vector<int64_t> slept;
  std::vector<std::string> lines;
  std::function<std::string()> root;  // the sandbox's root unless set
};

TEST_F(UpdateLoop, DisabledEndsAtOnceWithoutTouchingAnything) {
  Config cfg = box.config();
  cfg.selfupdateEnabled = false;
  run(3, cfg);
  // Disabled means not even the first delay is slept.
  EXPECT_TRUE(slept.empty());
  EXPECT_TRUE(lines.empty());
  SelfupdateStatus::Snapshot snap = status.snapshot();
  EXPECT_EQ(snap.Checks, 0);
  EXPECT_FALSE(snap.LastCheck.has_value());
}

TEST_F(UpdateLoop, SleepsFirstDelayThenTheIntervalAfterEveryCycle) {
  Config cfg = box.config();
  cfg.selfupdateIntervalS = 45;
  box.writeManifest("0.1.3", {box.payload("bin/agent", "same")});
  run(3, cfg);
  // The first delay for pid 1000 and interval 45 is 55 (see the delay table), then one 45 after
  // each of the three cycles. The last 45 is the sleep that returns false.
  EXPECT_EQ(slept, (std::vector<int64_t>{55, 45, 45, 45}));
  EXPECT_EQ(status.snapshot().Checks, 3);
}

TEST_F(UpdateLoop, VersionsNotNewerWriteNothing) {
  // None of these counts as newer than the running 0.1.3, including the prerelease "0.1.3-beta".
  // The HTTP check route, by contrast, reports all of them but 0.1.3 as available.
  for (const char* version : {"0.1.3", "0.1.3-beta", "0.1.2", "0.0.9"}) {
    lines.clear();
    box.writeManifest(version, {box.payload("bin/agent", "x")});
    SelfupdateStatus fresh;
    UpdateLoopEffects fx;
    int calls = 0;
    // A fresh status and effects each round: the first sleep returns true and the second false, so
    // exactly one cycle runs.
    fx.sleep = [&](seconds) { return calls++ < 1; };
    fx.now = [] { return std::chrono::system_clock::now(); };
    fx.log = [&](std::string_view line) { lines.emplace_back(line); };
    fx.root = [&] { return root ? root() : box.root(); };
    runUpdateLoop(box.config(), fresh, fx);
    EXPECT_TRUE(lines.empty()) << version;
    EXPECT_EQ(fresh.snapshot().Checks, 1) << version;
    EXPECT_EQ(fresh.snapshot().LastError, "") << version;
  }
  // No check in the loop above staged anything, so no state file exists.
  EXPECT_FALSE(std::filesystem::exists(box.statePath()));
}

TEST_F(UpdateLoop, FailedChecksAreLoggedCountedAndClearedByTheNextGoodOne) {
  box.writeManifest("0.1.3", {box.payload("bin/agent", "x")}, "another-key");
  // Cycle one sees a manifest signed with the wrong key. Between cycles it is rewritten with the
  // right key, so cycle two succeeds. That success clears LastError but keeps both checks counted.
  run(2, box.config(), [&](int) { box.writeManifest("0.1.3", {box.payload("bin/agent", "x")}); });
  ASSERT_EQ(lines, (std::vector<std::string>{
                       "WARNING: vorlane-agent self-update check failed: manifest signature "
                       "verification failed\n"}));
  SelfupdateStatus::Snapshot snap = status.snapshot();
  EXPECT_EQ(snap.Checks, 2);
  EXPECT_EQ(snap.LastError, "");
  EXPECT_EQ(snap.LastCheck, 1700000000);
}

TEST_F(UpdateLoop, MissingManifestReportsTheFileSystemError) {
  run(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARNING: vorlane-agent self-update check failed: "));
  EXPECT_NE(lines[0].find("no such file or directory"), std::string::npos) << lines[0];
  // LastError holds exactly the text after the warning prefix, without the trailing newline.
  EXPECT_EQ(status.snapshot().LastError + "\n",
            lines[0].substr(
                std::string_view("WARNING: vorlane-agent self-update check failed: ").size()));
}

TEST_F(UpdateLoop, StagesANewerVersionOnceThenReportsItUnresolved) {
  box.writeManifest("0.1.4", {box.payload("bin/agent", "new agent")});
  run(2);
  // Each cycle logs "found"; cycle one also logs "staged" and cycle two a refusal, for four lines.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "vorlane-agent: self-update found 0.1.3 -> 0.1.4, staging\n");
  std::optional<selfupdate::State> state = selfupdate::testing::readRecord(box.root());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Phase, "staged");
  EXPECT_EQ(lines[1], "vorlane-agent: self-update staged 0.1.3 -> 0.1.4 at " + state->StagingDir +
                          "; external launchd apply required\n");
  EXPECT_EQ(testing::readFile(state->StagingDir + "/bin/agent"), "new agent");
  // The second cycle finds the same version again. It refuses to stage because the record from
  // cycle one is still in phase "staged".
  EXPECT_EQ(lines[2], lines[0]);
  EXPECT_EQ(lines[3],
            "WARNING: vorlane-agent not staging 0.1.4: unresolved prior update state staged\n");
  EXPECT_EQ(status.snapshot().Checks, 2);
  EXPECT_EQ(status.snapshot().LastError, "");
}

// The recorded applied version equals the running 0.1.3, so the new 0.2.0 is staged over that
// record. Compare HugeVersions below, where an applied 99.0.0 record blocks staging.
TEST_F(UpdateLoop, SettlesAnAppliedRecordWhenAStillNewerVersionAppears) {
  testing::writeFile(box.statePath(),
                     R"({"schema_version":1,"phase":"applied_restart_required","version":"0.1.3",)"
                     R"("channel":"stable","target":"macos-arm64","manifest_sha256":"",)"
                     R"("file_count":1,"updated_at":1})");
  box.writeManifest("0.2.0", {box.payload("bin/agent", "v2")});
  run(1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("vorlane-agent: self-update staged 0.1.3 -> 0.2.0 at "));
  EXPECT_EQ(selfupdate::testing::readRecord(box.root())->Phase, "staged");
}

// A record the service cannot read (here: not JSON) is not "no record": the loop stages
// nothing over it, every cycle, and keeps the reason as its last error.
TEST_F(UpdateLoop, AnUnreadableRecordBlocksStagingAndIsTheLastError) {
  const std::string garbled = R"({"phase":"applied_restart_required",)";
  // The file is cut off mid-object, so it does not parse as JSON.
  testing::writeFile(box.statePath(), garbled);
  box.writeManifest("0.2.0", {box.payload("bin/agent", "v2")});
  run(2);
  ASSERT_EQ(lines.size(), 4u);
  const std::string prefix = "WARNING: vorlane-agent not staging 0.2.0: update state " +
                             box.statePath() + " cannot be read: ";
  EXPECT_TRUE(lines[1].starts_with(prefix)) << lines[1];
  EXPECT_EQ(lines[3], lines[1]);
  const SelfupdateStatus::Snapshot snap = status.snapshot();
  EXPECT_EQ(snap.Checks, 2);
  // The staging refusal reason is kept as LastError. The file is left byte for byte as it was, and
  // no staging tree is made.
  EXPECT_EQ("WARNING: vorlane-agent not staging 0.2.0: " + snap.LastError + "\n", lines[1]);
  EXPECT_EQ(testing::readFile(box.statePath()), garbled);
  EXPECT_FALSE(std::filesystem::exists(box.root() + "/.selfupdate-staging"));
}

// Versions are the publisher's text, in the manifest and in the record staging wrote from
// one: however long, each line shows a bounded piece of them.
TEST_F(UpdateLoop, HugeVersionsAreShownBoundedInEveryLine) {
  // 4 << 20 is 4194304 bytes; with the 7-byte "99.0.0+" prefix the recorded version is 4194311
  // bytes. The manifest version is 6 + 2097152 = 2097158 bytes. Those full lengths appear in the
  // "cut from" notes while each line shows only a short head.
  const std::string angles(4 << 20, '<');
  testing::writeFile(
      box.statePath(),
      R"({"schema_version":1,"phase":"applied_restart_required","version":"99.0.0+)" + angles +
          R"(","file_count":1,"updated_at":1})");
  // Half as long here: the manifest's writer escapes each "<" in six bytes.
  box.writeManifest("0.2.0+" + angles.substr(0, 2 << 20), {box.payload("bin/agent", "v2")});
  run(1);
  const std::string cut = "... (cut from 2097158 bytes)";
  ASSERT_EQ(lines, (std::vector<std::string>{
                       "vorlane-agent: self-update found 0.1.3 -> 0.2.0+" + std::string(41, '<') +
                           cut + ", staging\n",
                       "WARNING: vorlane-agent not staging 0.2.0+" + std::string(41, '<') + cut +
                           ": applied update 99.0.0+" + std::string(41, '<') +
                           "... (cut from 4194311 bytes) still owes a restart\n"}));
  // Despite megabyte-sized versions, every logged line stays under 4 KiB.
  for (const std::string& line : lines) EXPECT_LT(line.size(), 4096u);
}

TEST_F(UpdateLoop, StageFailureKeepsTheCheckButRecordsItsError) {
  selfupdate::ManifestFile entry = box.payload("bin/agent", "real");
  // Overwrites the payload after its checksum was taken for the manifest, so the download no
  // longer matches.
  testing::writeFile(entry.URL, "fake");
  box.writeManifest("0.1.4", {entry});
  run(1);
  ASSERT_EQ(lines.size(), 2u);
  const std::string message = "checksum mismatch for bin/agent: manifest says " + entry.SHA256 +
                              ", downloaded file is " + *selfupdate::sha256Hex("fake") +
                              " -- refusing to stage a corrupt/tampered payload";
  EXPECT_EQ(lines[1], "WARNING: vorlane-agent self-update stage failed: " + message + "\n");
  EXPECT_EQ(status.snapshot().Checks, 1);
  EXPECT_EQ(status.snapshot().LastError, message);
  // The check itself counts and its failure becomes LastError. No state record is written for the
  // failed stage.
  EXPECT_FALSE(std::filesystem::exists(box.statePath()));
}

TEST_F(UpdateLoop, AStalledManifestServerCostsOneTimeLimitAndTheLoopGoesOn) {
  selfupdate::testing::HttpServer server([](const selfupdate::testing::HttpRequest&) {
    selfupdate::testing::HttpResponse r;
    // The server waits 3000 ms before headers. With the 300 ms manifest timeout, two cycles take
    // about 600 ms. Without it they would take about 6000 ms, well over the 2500 ms bound below.
    r.headerDelay = std::chrono::milliseconds(3000);
    return r;
  });
  Config cfg = box.config();
  cfg.selfupdateManifestURL = server.url("/manifest.json");
  const auto started = std::chrono::steady_clock::now();
  run(2, cfg);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("WARNING: vorlane-agent self-update check failed: "))
      << lines[0];
  EXPECT_EQ(status.snapshot().Checks, 2);
}

// A source far past the size limit is cut off there: the check fails like any other, is
// recorded, and the loop carries on.
TEST_F(UpdateLoop, AManifestPastTheLimitIsRefusedAndTheLoopGoesOn) {
  Config cfg = box.config();
  // Sparse: reads as 256 MiB of zero bytes.
  cfg.selfupdateManifestURL = box.payloads() + "/huge.json";
  std::filesystem::create_directories(box.payloads());
  { std::ofstream(cfg.selfupdateManifestURL).flush(); }
  // 256 << 20 bytes is 256 MiB, far above the 16777216-byte (16 MiB) limit in the message.
  // resize_file extends the empty file without writing data.
  std::filesystem::resize_file(cfg.selfupdateManifestURL, std::uintmax_t{256} << 20);
  run(2, cfg);
  const std::string message =
      "fetch manifest: larger than the limit of 16777216 bytes from " + cfg.selfupdateManifestURL;
  // Both cycles fail the same way; the loop neither stops nor stages.
  EXPECT_EQ(lines, std::vector<std::string>(
                       2, "WARNING: vorlane-agent self-update check failed: " + message + "\n"));
  EXPECT_EQ(status.snapshot().Checks, 2);
  EXPECT_EQ(status.snapshot().LastError, message);
  EXPECT_FALSE(std::filesystem::exists(box.statePath()));
}

// Whatever still throws inside a cycle (running out of memory) costs that cycle only.
TEST_F(UpdateLoop, AnExceptionInACycleIsRecordedAndTheLoopGoesOn) {
  box.writeManifest("0.1.4", {box.payload("bin/agent", "new agent")});
  int calls = 0;
  root = [&]() -> std::string {
    // Only the first call throws, so cycle one logs "found" and then the cycle failure, and cycle
    // two logs "found" and "staged".
    if (calls++ == 0) throw std::bad_alloc();
    return box.root();
  };
  run(2);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "WARNING: vorlane-agent self-update cycle failed: out of memory\n");
  EXPECT_TRUE(lines[3].starts_with("vorlane-agent: self-update staged 0.1.3 -> 0.1.4 at "));
  EXPECT_EQ(status.snapshot().Checks, 2);
  // The successful second cycle clears the error left by the failed one.
  EXPECT_EQ(status.snapshot().LastError, "");
}

// The status endpoint copies the record while the loop writes it: every copy must come
// from one single update (here: checks and the error's number agree).
TEST(ConcurrentUpdateStatus, ReadersSeeWholeUpdates) {
  SelfupdateStatus status;
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 1; i <= 2000; ++i) {
      // Each write i sets the time to i seconds and the error to the text of i for odd i, or empty
      // for even i. A snapshot is whole only if Checks, LastCheck and LastError all come from the
      // same write.
      status.recordCheck(std::chrono::system_clock::time_point(seconds(i)),
                         i % 2 ? std::to_string(i) : std::string());
    }
    done = true;
  });
  while (!done) {
    SelfupdateStatus::Snapshot s = status.snapshot();
    // Before the first write there is no LastCheck at all.
    if (s.Checks == 0) {
      EXPECT_FALSE(s.LastCheck.has_value());
      continue;
    }
    // A snapshot mixing two writes would show a time or error from a different i than its count.
    EXPECT_EQ(s.LastCheck, s.Checks);
    EXPECT_EQ(s.LastError, s.Checks % 2 ? std::to_string(s.Checks) : "");
  }
  writer.join();
}

}  // namespace
}  // namespace vorlane::agent
