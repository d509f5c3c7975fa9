// Running external programs: absolute path, fixed argument list, never a shell.
// Standard input is fed and standard output drained together (no deadlock whatever
// the child writes or when it exits early); standard output and standard error each go
// to the null device when the request discards them (standard error is inherited
// otherwise); no other descriptor reaches the child; SIGPIPE is ignored.
// The call ends when the child exits, not when its pipes close: whatever it wrote is
// returned, and a process it left running that still holds its input or output is
// neither fed nor waited for (what such a process writes after the child's exit is
// not returned). There is no time-out.
// Failure: the program could not be started (the platform's message, e.g.
// "fork/exec /usr/bin/x: no such file or directory"), exited with a non-zero status
// ("exit status N"), or died from a signal ("signal: killed").
// Thread-safe; each call owns its child.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorlane {

struct ProcessRequest {
  std::string path;                      // absolute path of the program
  std::vector<std::string> args;         // arguments after argv[0] (argv[0] is `path`)
  std::optional<std::string> stdinData;  // nullopt: standard input is /dev/null
  // For programs whose complaints would only clutter the agent's own log.
  bool discardStderr = false;  // true: standard error is /dev/null
  // For programs whose exit status is the whole answer: nothing they print is buffered.
  bool discardStdout = false;  // true: standard output is /dev/null and the result is empty
};

// Returns the child's standard output (empty when discarded) when it exits with status 0.
[[nodiscard]] Result<std::string> runProcess(const ProcessRequest& request);

// The seam through which the desktop operations start programs, so tests can record
// arguments and answer without starting anything.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  [[nodiscard]] virtual Result<std::string> run(const ProcessRequest& request) = 0;
};

// The runner that really starts programs.
ProcessRunner& systemProcessRunner();

}  // namespace vorlane
