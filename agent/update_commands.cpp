#include "update_commands.h"

#include "base/json.h"
#include "cli.h"

namespace vorlane::agent {

// The engine is not wired into this build yet: both commands fail as an engine failure
// would, so a supervisor never mistakes them for success.
int runSelfupdateApply(std::span<const std::string>) {
  int status =
      jout(json::Object{{"ok", false}, {"error", "self-update is not available in this build"}});
  return status == 0 ? 1 : status;
}

int runSelfupdateRollback(std::span<const std::string>) {
  int status =
      jout(json::Object{{"ok", false}, {"error", "self-update is not available in this build"}});
  return status == 0 ? 1 : status;
}

}  // namespace vorlane::agent
