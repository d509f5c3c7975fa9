// The allocations of libcrypto and libcurl routed through failing_new.h's failures, so that
// a test can run them out of memory as it does the agent's own code: on a thread that has
// opted in, the chosen allocation of either library fails (returns NULL) like operator new.
// Each library takes its allocators only before its first allocation: call these first
// thing in a process, before anything uses either library.
#pragma once

namespace vorlane::agent::testing {

// Through the engine's watch of libcrypto's allocations (selfupdate/crypto.h), as the
// agent's start installs it; false when libcrypto has allocated already.
[[nodiscard]] bool routeCryptoAllocations();
// Also runs libcurl's global set-up (with allocations working); false when it fails.
[[nodiscard]] bool routeCurlAllocations();

}  // namespace vorlane::agent::testing
