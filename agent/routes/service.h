// The long-running service: start-up in a fixed order, then HTTP on 127.0.0.1:8893 until
// the process ends.
//
// Start-up: raise the soft limit on open descriptors to the hard one (descriptor_limit.h;
// a failure is ignored), start the virtual HID devices (a failure is ignored too), find the
// key file from HOME / VORLANE_NATIVE_KEY_FILE, load or create the key (failure: one line
// on standard error, status 1), build the route table, start the background update
// thread, write the listening line on standard error, then bind and serve (failure: one
// line, status 1). Nothing is written on standard output. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/permissions.h"
#include "http/router.h"

namespace vorlane::agent {

inline constexpr std::string_view kListenHost = "127.0.0.1";
inline constexpr uint16_t kListenPort = 8893;

// The fourteen routes, every one but "/health" behind the key check with `key`.
// `tools` starts the programs of "/tcc-request" and "/focus".
[[nodiscard]] Router buildRouter(const std::string& key, const desktop::PlatformTools& tools);

// Runs the service; returns only on a start-up failure, with the exit status (1). The
// update engine's libraries are set up right after the key is loaded (selfupdate/
// libraries.h), before the route table: a failure there is the one line "vorlane-agent
// serve: cannot set up the update engine: <why>".
[[nodiscard]] int serve();

}  // namespace vorlane::agent
