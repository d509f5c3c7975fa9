// The command-line commands "selfupdate-apply" and "selfupdate-rollback". Each takes the
// arguments after the command, prints exactly one result line through jout() and returns
// the exit status (0 on success, 1 when the engine fails, 3 when the line cannot be
// encoded). Main thread only.
#pragma once

#include <span>
#include <string>

namespace vorlane::agent {

[[nodiscard]] int runSelfupdateApply(std::span<const std::string> args);
[[nodiscard]] int runSelfupdateRollback(std::span<const std::string> args);

}  // namespace vorlane::agent
