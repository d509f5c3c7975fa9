// The one start-up step of the process, run by main before the first argument is read:
// have libcrypto allocate through the update engine (selfupdate/crypto.h), make allocation
// failures go through the process's gate (base/allocation_failure.h), fill the input
// engine's key tables, read the self-update settings from the environment,
// note the start-up folder and argument 0 for the executable's path, and ignore SIGPIPE so
// that writing to a closed standard output or error fails instead of ending the process.
// Main thread only, before any other thread exists.
#pragma once

namespace vorlane::agent {

void processStartup(const char* argv0);

}  // namespace vorlane::agent
