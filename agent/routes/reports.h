// The info and health reports: what the agent sees of the desktop, and which build of it
// is running.
//
// Neither fails and neither takes a lock of its own, so any request thread may build
// them at once. The health report reads the digest file afresh every time.
#pragma once

#include <string>

#include "base/json.h"

namespace vorlane::agent {

// {"cursor": [x, y], "hid": hidStatus(), "identity": ..., "main_display": [w, h],
//  "tcc": the permission report}; no "ok" key. Taking the HID status starts the virtual
// devices when they are not running yet.
[[nodiscard]] json::Object info();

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
