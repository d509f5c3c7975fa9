// The libraries the update engine rests on, set up once for the process at start:
// libcrypto's SHA-256 and HMAC (crypto.h) and libcurl (http_get.h). Each builds shared
// state on first use that a failure part-way leaves unusable, so it happens here, where a
// failure ends the start, and never inside a request or an update check.
#pragma once

#include "selfupdate/error.h"

namespace vorlane::selfupdate {

// Sets up both; a later call after success does nothing. The failure is the library's,
// "cannot set up the update engine: " in front (running out of memory stays that:
// isOutOfMemory()). Main thread, before any other thread uses the engine.
[[nodiscard]] Outcome<void> SetUpLibraries();

}  // namespace vorlane::selfupdate
