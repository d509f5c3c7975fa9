// Running external programs: absolute path, fixed argument list, never a shell.
// Standard input is fed and standard output drained together (no deadlock whatever
// the child writes or when it exits early); standard error is inherited unless the
// request discards it (then it is the null device); no other
// descriptor reaches the child; SIGPIPE is ignored. There is no time-out.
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
};

// Returns the child's standard output when it exits with status 0.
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
