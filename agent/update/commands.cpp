#include "update/commands.h"

#include "base/json.h"
#include "cli.h"
#include "selfupdate/apply.h"
#include "selfupdate/libraries.h"
#include "selfupdate/rollback.h"
#include "update/status.h"

namespace vorlane::agent {
namespace {

constexpr int kEngineFailed = 1;

int engineFailure(const selfupdate::Failure& failure) {
  int status = jout(json::Object{{"ok", false}, {"error", failure.message}});
  return status == 0 ? kEngineFailed : status;
}

}  // namespace

std::string scanSupervisor(std::span<const std::string> args) {
  std::string supervisor;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--supervisor") supervisor = args[i + 1];
  }
  return supervisor;
}

int runSelfupdateApplyWith(const Config& config, const std::string& root,
                           std::span<const std::string> args) {
  const std::string supervisor = scanSupervisor(args);
  selfupdate::Outcome<selfupdate::ApplyResult> applied =
      selfupdate::ApplyStagedUpdate(root, config.selfupdateHMACKey, config.selfupdateChannel,
                                    config.selfupdateTarget, supervisor);
  if (!applied) return engineFailure(applied.error());
  return jout(json::Object{{"ok", true},
                           {"version", applied->Version},
                           {"swapped", applied->Swapped},
                           {"backup_dir", applied->BackupDir},
                           {"restart_required", true},
                           {"supervisor", supervisor}});
}

int runSelfupdateRollbackWith(const Config& config, const std::string& root,
                              std::span<const std::string> args) {
  const std::string supervisor = scanSupervisor(args);
  selfupdate::Outcome<std::vector<std::string>> restored =
      selfupdate::RollbackUpdate(root, config.selfupdateHMACKey, config.selfupdateChannel,
                                 config.selfupdateTarget, supervisor);
  if (!restored) return engineFailure(restored.error());
  // An empty list must print as [], not null.
  json::Object list = json::Object::array();
  for (const std::string& path : *restored) list.push_back(path);
  return jout(json::Object{{"ok", true},
                           {"restored", std::move(list)},
                           {"restart_required", true},
                           {"supervisor", supervisor}});
}

int runSelfupdateApply(std::span<const std::string> args) {
  if (auto ready = selfupdate::SetUpLibraries(); !ready) return engineFailure(ready.error());
  return runSelfupdateApplyWith(config(), selfupdateAgentRoot(), args);
}

int runSelfupdateRollback(std::span<const std::string> args) {
  if (auto ready = selfupdate::SetUpLibraries(); !ready) return engineFailure(ready.error());
  return runSelfupdateRollbackWith(config(), selfupdateAgentRoot(), args);
}

}  // namespace vorlane::agent
