// The desktop endpoints of the service: permissions, the info and health reports, the
// frontmost process, the window list, input and focusing an application by name.
//
// Every handler starts with its method check and runs on the request's thread; the key
// check (http/router.h) has already passed for all but "/health". None keeps state between
// requests or takes a lock of its own.
#pragma once

#include <cstddef>
#include <string_view>

#include "desktop/permissions.h"
#include "http/message.h"

namespace vorlane::agent {

inline constexpr std::size_t kInputBodyLimit = 1048576;
inline constexpr std::size_t kMaxInputActions = 256;
inline constexpr std::size_t kFocusBodyLimit = 8192;
inline constexpr std::size_t kMaxAppNameBytes = 255;

inline constexpr std::string_view kUnknownPermission = "unknown permission";
inline constexpr std::string_view kInputCountRefusal = "input requires between 1 and 256 actions";
inline constexpr std::string_view kAppNameRefusal = "app must be a non-empty application name";

void handleTCCStatus(const HttpRequest& request, HttpResponse& response);
void handleInfo(const HttpRequest& request, HttpResponse& response);
void handleHealth(const HttpRequest& request, HttpResponse& response);
void handleFocusState(const HttpRequest& request, HttpResponse& response);
void handleWindows(const HttpRequest& request, HttpResponse& response);
void handleInput(const HttpRequest& request, HttpResponse& response);

// Permission requests and "/focus" start programs: the tools decide which runner and
// which place of "/usr/bin/open" they use, so tests can record the arguments.
[[nodiscard]] Handler makeTCCRequestHandler(desktop::PlatformTools tools);
[[nodiscard]] Handler makeFocusHandler(desktop::PlatformTools tools);

// Whether a trimmed application name may be opened: false when it is empty, over
// 255 bytes, holds a NUL, or starts with "-" (it would read as an option of "open").
[[nodiscard]] bool acceptableAppName(std::string_view trimmedName);

}  // namespace vorlane::agent
