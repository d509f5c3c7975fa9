// The list of on-screen windows, as one result object.
//
// windowList() holds macWindowServerMu() for its whole run: the native copy, the
// conversion of every record and the release of the native copy. It returns
//   native failure: {"ok": false, "error": native message}        (no "rc", no "identity")
//   otherwise:      {"ok": true, "windows": [entry...], "identity": agentIdentity()}
// Each entry is {"hwnd", "title", "app", "pid", "rect": [left, top, right, bottom]} for a
// record whose width and height, truncated toward zero, are both at least 2; entries keep
// the native order. "title" is the window name, or the owner name when the name is empty.
// Bounds are truncated toward zero to 64-bit integers: NaN reads as 0, values beyond the
// 64-bit range saturate, and the right and bottom edges saturate instead of overflowing.
// The native listing is released on every path. Never throws (but for allocation
// failure); safe from any thread.
#pragma once

#include <cstdint>

#include "base/json.h"

namespace vorlane::desktop {

[[nodiscard]] json::Object windowList();

// Truncation toward zero into int64 without undefined behaviour: NaN gives 0, values
// beyond the range give the nearest limit.
[[nodiscard]] int64_t truncateToInt64(double v);

}  // namespace vorlane::desktop
