// Screen captures to PNG files through the native bridge.
//
// Each capture takes macWindowServerMu() for its whole run (native call and the file
// status read included), passes every argument to the native layer unchecked, and
// returns one result object of exactly one of these shapes (no "identity"):
//   native code != 0:                 {"ok": false, "error": native message, "rc": code}
//   code 0, file status unreadable:   {"ok": false, "error": "wrote but cannot stat PATH: MSG"}
//   code 0, file status read:         {"ok": true, "path": path as given, "bytes": size}
// The PNG stays where the native layer wrote it; nothing here creates or removes it.
// Never throws (but for allocation failure); safe from any thread, captures run one at a
// time.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace vorlane::desktop {

// Size of the message buffer handed to the native captures and the window listing.
inline constexpr int kNativeMessageBufferSize = 512;

// The active display at `displayIndex` (counted from 0) of the system's display list.
[[nodiscard]] json::Object screenshot(uint32_t displayIndex, const std::string& path);

// The rectangle with origin (x, y) and size width x height in global display points.
[[nodiscard]] json::Object screenshotRect(double x, double y, double width, double height,
                                          const std::string& path);

// One on-screen window by its window-server number (the "hwnd" of the window list).
[[nodiscard]] json::Object screenshotWindow(uint32_t windowID, const std::string& path);

// The conversion shared by the three: `msgBuf` is the native message buffer of
// kNativeMessageBufferSize bytes; its text ends at the first zero byte (or the buffer's
// end). Reads the status of the file at `path` (following a symbolic link) when rc is 0.
[[nodiscard]] json::Object screenshotResult(const std::string& path, int rc, const char* msgBuf);

}  // namespace vorlane::desktop
