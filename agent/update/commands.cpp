#include "update/commands.h"

#include <new>
#include <vector>

#include "base/json_line.h"
#include "selfupdate/apply.h"
#include "selfupdate/libraries.h"
#include "selfupdate/rollback.h"
#include "update/status.h"

namespace vorlane::agent {
namespace {

constexpr int kEngineFailed = 1;

// The end of a command that ran out of memory: the out-of-memory error object, written
// without allocating, and the status of a failed command.
int outOfMemory() noexcept {
  printOutOfMemoryLine();
  return kEngineFailed;
}

// Prints `result` and returns `status`; a result whose encoding runs out of memory prints
// the out-of-memory error object instead.
int print(const json::Object& result, int status) {
  Status printed = printJSONLine(result);
  if (printed) return status;
  if (isOutOfMemory(printed.error())) return outOfMemory();
  return marshalError(printed.error());
}

// Prints the object that `fill` builds in place (json::makeObject()), freed leaves first:
// freeing a value built from an initializer list allocates, and could not fail but by
// ending the process.
template <class Fill>
int printBuilt(Fill fill, int status) {
  json::Object result = json::makeObject(fill);
  json::ReleaseOnExit release(result);
  return print(result, status);
}

int engineFailure(const selfupdate::Failure& failure) {
  return printBuilt(
      [&](json::Object& o) {
        o["ok"] = false;
        o["error"] = failure.message;
      },
      kEngineFailed);
}

// A list of paths, built in place into reserved room.
void putList(json::Object& o, const char* key, const std::vector<std::string>& paths) {
  json::Object& list = o[key];
  list = json::Object::array();  // empty: [], not null
  list.get_ref<json::Object::array_t&>().reserve(paths.size());
  for (const std::string& path : paths) list.push_back(path);
}

// Runs a command's work; memory running out anywhere in it ends the command, not the
// process. What the engine changed by then stays as the engine leaves it (apply.h).
template <class Work>
int untilMemoryRunsOut(Work work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
  }
  // Outside the handler: the exception has ended and given its memory back.
  return outOfMemory();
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
  return untilMemoryRunsOut([&] {
    const std::string supervisor = scanSupervisor(args);
    selfupdate::Outcome<selfupdate::ApplyResult> applied =
        selfupdate::ApplyStagedUpdate(root, config.selfupdateHMACKey, config.selfupdateChannel,
                                      config.selfupdateTarget, supervisor);
    if (!applied) return engineFailure(applied.error());
    return printBuilt(
        [&](json::Object& o) {
          o["ok"] = true;
          o["version"] = applied->Version;
          putList(o, "swapped", applied->Swapped);
          o["backup_dir"] = applied->BackupDir;
          o["restart_required"] = true;
          o["supervisor"] = supervisor;
        },
        0);
  });
}

int runSelfupdateRollbackWith(const Config& config, const std::string& root,
                              std::span<const std::string> args) {
  return untilMemoryRunsOut([&] {
    const std::string supervisor = scanSupervisor(args);
    selfupdate::Outcome<std::vector<std::string>> restored =
        selfupdate::RollbackUpdate(root, config.selfupdateHMACKey, config.selfupdateChannel,
                                   config.selfupdateTarget, supervisor);
    if (!restored) return engineFailure(restored.error());
    return printBuilt(
        [&](json::Object& o) {
          o["ok"] = true;
          putList(o, "restored", *restored);
          o["restart_required"] = true;
          o["supervisor"] = supervisor;
        },
        0);
  });
}

int runSelfupdateApply(std::span<const char* const> args) {
  return untilMemoryRunsOut([&] {
    if (auto ready = selfupdate::SetUpLibraries(); !ready) return engineFailure(ready.error());
    const std::vector<std::string> copies(args.begin(), args.end());
    return runSelfupdateApplyWith(config(), selfupdateAgentRoot(), copies);
  });
}

int runSelfupdateRollback(std::span<const char* const> args) {
  return untilMemoryRunsOut([&] {
    if (auto ready = selfupdate::SetUpLibraries(); !ready) return engineFailure(ready.error());
    const std::vector<std::string> copies(args.begin(), args.end());
    return runSelfupdateRollbackWith(config(), selfupdateAgentRoot(), copies);
  });
}

}  // namespace vorlane::agent
