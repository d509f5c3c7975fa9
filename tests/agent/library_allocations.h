// The allocations of libcrypto and libcurl routed through failing_new.h's failures, so that
// a test can run them out of memory as it does the agent's own code: on a thread that has
// opted in, the chosen allocation of either library fails (returns NULL) like operator new.
// Through the engine's own allocators for them (selfupdate/library_memory.h), as the agent
// installs them: call this first thing in a process, before anything uses libcrypto, and
// before selfupdate::SetUpLibraries(), which hands them to libcurl.
#pragma once

namespace vorlane::agent::testing {

// False when libcrypto has allocated already.
[[nodiscard]] bool routeLibraryAllocations();

}  // namespace vorlane::agent::testing
