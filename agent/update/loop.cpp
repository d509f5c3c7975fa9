#include "update/loop.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <thread>

#include "base/allocation_failure.h"
#include "base/text.h"
#include "desktop/identity.h"
#include "selfupdate/fetch.h"
#include "selfupdate/signature.h"
#include "selfupdate/staging.h"
#include "selfupdate/state.h"
#include "selfupdate/version.h"

namespace vorlane::agent {
namespace {

using std::chrono::seconds;

// The interval as a sleep: the configuration never gives less than 1 s, but a zero or
// negative value must not turn the loop into a busy spin.
seconds cycleSleep(int64_t intervalS) { return seconds(std::max<int64_t>(intervalS, 1)); }

// One fetch-verify-record-stage pass. Returns nothing: every outcome is logged and the
// caller sleeps the interval whatever happened.
void runCycle(const Config& config, SelfupdateStatus& status, const UpdateLoopEffects& fx) {
  const std::string current(desktop::agentVersion);

  std::optional<selfupdate::Manifest> manifest;
  std::string checkError;
  selfupdate::Outcome<selfupdate::Manifest> fetched =
      selfupdate::FetchManifest(config.selfupdateManifestURL, fx.manifestTimeout);
  if (!fetched) {
    checkError = fetched.error().message;
  } else {
    selfupdate::Outcome<void> trusted = selfupdate::VerifyTrustedManifest(
        *fetched, config.selfupdateHMACKey, config.selfupdateChannel, config.selfupdateTarget);
    if (!trusted) {
      checkError = trusted.error().message;
    } else {
      manifest = std::move(*fetched);
    }
  }
  status.recordCheck(fx.now(), checkError);
  if (!manifest) {
    fx.log("WARNING: vorlane-agent self-update check failed: " + checkError + "\n");
    return;
  }

  if (!selfupdate::IsNewerVersion(manifest->Version, current)) return;
  // The version is the publisher's text, shown bounded like every outside field.
  const std::string shownVersion = text::clip(manifest->Version);
  fx.log("vorlane-agent: self-update found " + current + " -> " + shownVersion + ", staging\n");

  const std::string root = fx.root();
  selfupdate::StageBlock block = selfupdate::StageBlocked(root, current);
  if (block.blocked) {
    // A record that cannot be read is a failure to show, not a phase that waits its turn.
    if (block.unreadable) status.recordStageFailure(block.reason);
    fx.log("WARNING: vorlane-agent not staging " + shownVersion + ": " + block.reason + "\n");
    return;
  }

  selfupdate::Outcome<selfupdate::StageResult> staged = selfupdate::StageTrustedUpdate(
      *manifest, root, "", fx.payloadTimeout, config.selfupdateHMACKey, config.selfupdateChannel,
      config.selfupdateTarget);
  if (!staged) {
    status.recordStageFailure(staged.error().message);
    fx.log("WARNING: vorlane-agent self-update stage failed: " + staged.error().message + "\n");
    return;
  }
  fx.log("vorlane-agent: self-update staged " + current + " -> " + shownVersion + " at " +
         staged->StagingDir + "; external launchd apply required\n");
}

// The engine answers its failures as values; what can still throw is running out of
// memory. That loses the cycle, never the thread (an exception leaving it would end the
// whole service).
void runGuardedCycle(const Config& config, SelfupdateStatus& status, const UpdateLoopEffects& fx) {
  // Memory may still be short while reporting: should even the report not fit, the cycle is
  // lost quietly rather than the thread.
  const auto report = [&](const char* what) noexcept {
    try {
      const std::string message = std::string("self-update cycle failed: ") + what;
      status.recordStageFailure(message);
      fx.log("WARNING: vorlane-agent " + message + "\n");
    } catch (...) {
    }
  };
  try {
    runCycle(config, status, fx);
  } catch (const std::bad_alloc&) {
    report("out of memory");
  } catch (const std::exception& e) {
    report(e.what());
  }
}

}  // namespace

seconds firstCheckDelay(int64_t intervalS, int64_t pid) {
  const int64_t d = std::min<int64_t>(std::max<int64_t>(intervalS, 1), 60);
  const int64_t spread = std::min<int64_t>(d, 30);
  int64_t jitter = pid % spread;
  if (jitter < 0) jitter += spread;
  return seconds(d + jitter);
}

void sleepInSlices(seconds total, const std::function<void(seconds)>& sleepSlice) {
  while (total > seconds::zero()) {
    const seconds slice = std::min(total, kSleepSlice);
    sleepSlice(slice);
    total -= slice;
  }
}

void runUpdateLoop(const Config& config, SelfupdateStatus& status,
                   const UpdateLoopEffects& effects) {
  if (!config.selfupdateEnabled) return;
  if (!effects.sleep(firstCheckDelay(config.selfupdateIntervalS, effects.pid))) return;
  do {
    runGuardedCycle(config, status, effects);
  } while (effects.sleep(cycleSleep(config.selfupdateIntervalS)));
}

void selfupdateLoop() {
  prepareThreadForExceptions();
  UpdateLoopEffects effects;
  effects.sleep = [](seconds total) {
    sleepInSlices(total, [](seconds slice) { std::this_thread::sleep_for(slice); });
    return true;
  };
  effects.now = [] { return std::chrono::system_clock::now(); };
  effects.log = [](std::string_view line) {
    // One write per line, so lines of concurrent writers never interleave mid-line.
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
  };
  effects.root = selfupdateAgentRoot;
  effects.pid = static_cast<int64_t>(::getpid());
  runUpdateLoop(config(), selfupdateStatus(), effects);
}

}  // namespace vorlane::agent
