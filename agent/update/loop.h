// The background update check of the service.
//
// The service starts selfupdateLoop() on a thread of its own during start-up, every time.
// When self-update is not enabled it returns at once and never touches the status record
// or the network. Otherwise it waits a first delay (the smaller of the interval and 60 s,
// plus the process id modulo the smaller of that and 30 s, so agents started together
// spread out), then cycles for the life of the process: fetch and verify the configured
// manifest, record the check in selfupdateStatus(), and, when the manifest is newer than
// the running version and no earlier update is unresolved, stage it for an outside apply.
// A state record that exists but cannot be read blocks staging like an unresolved one, and
// its failure is kept as the last error too, so "/update/status" shows why nothing stages.
// Every cycle ends with a sleep of the interval; no failure ends the loop: even an exception
// inside a cycle only ends that cycle, logged as
// "WARNING: vorlane-agent self-update cycle failed: <what>" and kept as the last error
// (<what> is "out of memory" for running out of it). Diagnostics go to standard error as
// single lines; the manifest's version in them is shown through text::clip().
//
// runUpdateLoop() is the same loop over injected effects, so tests control time and
// stop it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "config.h"
#include "update/status.h"

namespace vorlane::agent {

struct UpdateLoopEffects {
  // Sleeps the given time; false ends the loop (the process's sleeper never does).
  std::function<bool(std::chrono::seconds)> sleep;
  std::function<std::chrono::system_clock::time_point()> now;
  // Writes one diagnostic line, its newline included.
  std::function<void(std::string_view)> log;
  std::function<std::string()> root;
  int64_t pid = 0;
  std::chrono::milliseconds manifestTimeout = kManifestFetchLimit;
  std::chrono::milliseconds payloadTimeout = kPayloadDownloadLimit;
};

// The wait before the first check: d = min(I, 60), plus pid mod min(d, 30). An interval
// below 1 counts as 1.
[[nodiscard]] std::chrono::seconds firstCheckDelay(int64_t intervalS, int64_t pid);

// Waits `total` as a run of `sleepSlice` calls of at most kSleepSlice each, so any
// interval the configuration allows (up to the largest int64 count of seconds) is waited
// out without overflowing a clock's count and without waking early. Nothing for zero or
// less.
inline constexpr std::chrono::seconds kSleepSlice{3600};
void sleepInSlices(std::chrono::seconds total,
                   const std::function<void(std::chrono::seconds)>& sleepSlice);

// The loop over `config`, recording into `status`. Returns at once when
// config.selfupdateEnabled is false; otherwise only when effects.sleep says so.
void runUpdateLoop(const Config& config, SelfupdateStatus& status,
                   const UpdateLoopEffects& effects);

// runUpdateLoop over the process's configuration, status record, clock, standard error,
// install root and process id.
void selfupdateLoop();

}  // namespace vorlane::agent
