// The command-line commands "selfupdate-apply" and "selfupdate-rollback", run by the
// outside supervisor (launchd) in a process of their own; they never restart anything.
//
// Each takes the arguments after the command, finds the supervisor name, calls the engine
// with the install root and the configured key, channel and target, prints exactly one
// result line (base/json_line.h) and returns the exit status: 0 on success, 1 when the
// engine fails (its message printed as {"ok": false, "error": ...}), 3 when the line cannot
// be encoded. The engine's libraries are set up first; a failure there is printed the same
// way (exit status 1). The engine itself refuses every supervisor but "launchd".
//
// Memory running out anywhere in a command (copying its arguments, setting the libraries
// up, the engine's work, the result line) ends it with the out-of-memory error object
// {"error":"out of memory","ok":false} and exit status 1, never with the end of the
// process; the install root and the record stay as the engine leaves them after a failure
// at that point (selfupdate/apply.h, selfupdate/rollback.h), which the rollback command
// recovers. Main thread only.
#pragma once

#include <span>
#include <string>

#include "config.h"

namespace vorlane::agent {

// The value after the last "--supervisor" among `args`, scanning one position at a time
// (so a value may itself be taken for the option); "" when there is none. A trailing
// "--supervisor" has no value, and "--supervisor=x" is not the option.
[[nodiscard]] std::string scanSupervisor(std::span<const std::string> args);

// `args` as the process received them: they are copied as part of the command.
[[nodiscard]] int runSelfupdateApply(std::span<const char* const> args);
[[nodiscard]] int runSelfupdateRollback(std::span<const char* const> args);

// The same over an explicit configuration and install root, for tests.
[[nodiscard]] int runSelfupdateApplyWith(const Config& config, const std::string& root,
                                         std::span<const std::string> args);
[[nodiscard]] int runSelfupdateRollbackWith(const Config& config, const std::string& root,
                                            std::span<const std::string> args);

}  // namespace vorlane::agent
