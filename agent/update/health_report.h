// The health report: which build of the agent is running, as "/health" and
// "/update/health" answer it (a supervisor checks it after an update).
//
// It does not fail and takes no lock of its own, so any request thread may build it at
// once. The digest file is read afresh every time.
#pragma once

#include <string>

#include "base/json.h"

namespace vorlane::agent {

// {"identity": ..., "ok": true, "pid": process id, "source_sha": nativeSourceSHA(),
//  "version": agentVersion}
[[nodiscard]] json::Object nativeHealthReport();

// The digest in "<executable's folder>/../Resources/native-source.sha256": 64 hex digits
// (surrounding white space ignored, either case) returned in lower case; "" when the
// executable's path is unknown or the file is missing, unreadable or malformed.
[[nodiscard]] std::string nativeSourceSHA();

// Where the digest file of the executable at `executablePath` lives.
[[nodiscard]] std::string digestFilePath(const std::string& executablePath);
// The digest held by the file at `path`, or "" as above.
[[nodiscard]] std::string digestFromFile(const std::string& path);

}  // namespace vorlane::agent
