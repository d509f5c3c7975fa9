// The info report: what the agent sees of the desktop. (The health report, which build is
// running, is update/health_report.h.)
//
// It does not fail and takes no lock of its own, so any request thread may build it at
// once.
#pragma once

#include "base/json.h"

namespace vorlane::agent {

// {"cursor": [x, y], "hid": hidStatus(), "identity": ..., "main_display": [w, h],
//  "tcc": the permission report}; no "ok" key. Taking the HID status starts the virtual
// devices when they are not running yet.
[[nodiscard]] json::Object info();

}  // namespace vorlane::agent
