/*
 * Keeps the background update check's record behind one mutex, so each of recordCheck,
 * recordStageFailure and snapshot sees or leaves all three fields as one update set them, and
 * finds the install root from the engine, falling back to the invoked program's folder.
 */
#include "update/status.h"

#include "exe_path.h"
#include "paths.h"
#include "selfupdate/paths.h"

namespace vorlane::agent {

void SelfupdateStatus::recordCheck(std::chrono::system_clock::time_point finished,
                                   std::string_view error) {
  std::lock_guard lock(mu_);
  lastCheck_ = finished;
  ++checks_;
  lastError_ = error;
}

void SelfupdateStatus::recordStageFailure(std::string_view error) {
  std::lock_guard lock(mu_);
  lastError_ = error;
}

SelfupdateStatus::Snapshot SelfupdateStatus::snapshot() const {
  std::lock_guard lock(mu_);
  Snapshot copy;
  // LastCheck stays empty until the first recordCheck; after that the time is truncated to whole
  // seconds, so 12.9 s after the epoch reads as 12.
  if (lastCheck_) {
    copy.LastCheck =
        std::chrono::duration_cast<std::chrono::seconds>(lastCheck_->time_since_epoch()).count();
  }
  copy.LastError = lastError_;
  copy.Checks = checks_;
  return copy;
}

SelfupdateStatus& selfupdateStatus() {
  static SelfupdateStatus status;
  return status;
}

std::string selfupdateAgentRoot() {
  selfupdate::Outcome<std::string> root = selfupdate::InstallRoot("");
  if (root) return *root;
  return dirName(startupArgv0());
}

}  // namespace vorlane::agent
