// The record of the background update check, the install root and the time limits that
// every update operation of the front ends uses.
//
// SelfupdateStatus is written by the update loop only and read by "/update/status"; one
// lock guards the three fields, so a reader always gets a copy from one single update.
// The lock is never held while fetching, staging or sleeping. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane::agent {

// The time limits every update operation of the front ends passes to the engine.
inline constexpr std::chrono::seconds kManifestFetchLimit{30};
inline constexpr std::chrono::seconds kPayloadDownloadLimit{120};

class SelfupdateStatus final {
 public:
  struct Snapshot {
    std::optional<int64_t> LastCheck;  // whole Unix seconds; none before the first check
    std::string LastError;             // empty after a successful check
    int64_t Checks = 0;
  };

  // A finished check, failed or not: sets LastCheck, counts it, and sets LastError to
  // `error` (empty clears it).
  void recordCheck(std::chrono::system_clock::time_point finished, std::string_view error);
  // A stage that failed, or was blocked by a state record that cannot be read, after a
  // successful check: only LastError changes.
  void recordStageFailure(std::string_view error);
  [[nodiscard]] Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::chrono::system_clock::time_point> lastCheck_;
  std::string lastError_;
  int64_t checks_ = 0;
};

// The one record of the process, zero at start.
[[nodiscard]] SelfupdateStatus& selfupdateStatus();

// The install root: the folder holding the running executable (absolute, symbolic links
// not resolved), or, when the executable's path cannot be found, the lexical folder of
// argument 0 as invoked ("." for a bare name). Computed afresh on every call; never fails.
[[nodiscard]] std::string selfupdateAgentRoot();

}  // namespace vorlane::agent
