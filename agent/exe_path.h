// Where the running executable lives, as the install root and the digest file need it:
// the path the system reports for the executable, made absolute against the folder the
// process started in, with symbolic links left as they are (an install reached through a
// link is reported under the link's path).
//
// captureStartup() runs once on the main thread before any other thread; the readers
// may then be called from any thread.
#pragma once

#include <optional>
#include <string>

namespace vorlane::agent {

// Records the start-up working folder and argument 0.
void captureStartup(const char* argv0);

// The absolute executable path, or nullopt when the system reports none, or reports a
// relative one and the start-up folder is unknown.
[[nodiscard]] std::optional<std::string> executablePath();

// Argument 0 as the process was started ("" when none was recorded).
[[nodiscard]] const std::string& startupArgv0();

// Makes `path` absolute against `startDir` (a leading "./" dropped, the result cleaned);
// nullopt for an empty path, or a relative one with an empty `startDir`.
[[nodiscard]] std::optional<std::string> absoluteAgainst(const std::string& path,
                                                         const std::string& startDir);

}  // namespace vorlane::agent
