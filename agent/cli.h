// The command line: dispatch on the first argument, one JSON line per command on
// standard output, and the exit statuses
//   0 the command ran (also when its result says "ok": false)
//   1 selfupdate-apply / selfupdate-rollback failed, or the service could not start
//   2 usage error, malformed input JSON, or an unrecognised command
//   3 the result cannot be encoded as JSON (nothing on standard output)
// Every command prints its line through jout() (base/json_line.h). Main thread only. The
// configuration and key tables are filled before this runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json_line.h"

namespace vorlane::agent {

// The display index of the screenshot command: leading blanks (not newlines) skipped, one
// optional sign, the longest run of digits, the rest ignored; 0 when no digit can be read
// or the number does not fit int64; the low 32 bits of the signed value otherwise.
[[nodiscard]] uint32_t parseDisplayIndexArgument(std::string_view arg);

// Runs the command named by argv[1] (the service when there is none) and returns the
// process's exit status.
[[nodiscard]] int runCommandLine(int argc, const char* const* argv);

}  // namespace vorlane::agent
