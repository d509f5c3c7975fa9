#include "startup.h"

#include <csignal>

#include "base/allocation_failure.h"
#include "config.h"
#include "desktop/key_tables.h"
#include "exe_path.h"
#include "selfupdate/crypto.h"

namespace vorlane::agent {

void processStartup(const char* argv0) {
  // Before anything allocates with libcrypto, which takes allocators only then; should it
  // be too late, crypto failures are judged by the library's reasons alone.
  (void)selfupdate::watchCryptoAllocations();
  // Memory running out in many threads at once must end requests, not the process.
  installAllocationFailureHandler();
  prepareThreadForExceptions();
  // A reader that went away must cost a failed write, never the process: the output line
  // of a command and the service's diagnostics are written and their failures ignored.
  // Child processes get the default action back (base/process.h).
  std::signal(SIGPIPE, SIG_IGN);
  desktop::initKeyTables();
  initConfig();
  captureStartup(argv0);
}

}  // namespace vorlane::agent
