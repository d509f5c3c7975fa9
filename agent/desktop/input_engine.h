// Runs input lists against the native bridge and reports what happened.
//
// runInput runs whatever list it is given (validation is the HTTP endpoint's business),
// strictly in order, with one result per action; a refused action never stops the list
// and nothing pressed earlier is released because of it. It takes no lock: two lists run
// at once interleave their events. The key tables must be filled (initKeyTables).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/json.h"
#include "desktop/input_action.h"
#include "desktop/sleeper.h"

namespace vorlane::desktop {

inline constexpr std::string_view kAccessibilityRefusal =
    "Accessibility is not granted to Vorlane -- injected events would have no effect. Grant "
    "it first (tcc-request, then a human clicks the dialog).";

inline constexpr int64_t kClickHoldMs = 30;
inline constexpr int64_t kDefaultWaitMs = 100;

// When the process is not trusted for Accessibility: {"error": kAccessibilityRefusal,
// "identity": ..., "ok": false}, with nothing posted and the devices left alone.
// Otherwise {"cursor": [x, y], "hid": hidStatus(), "hid_path": ..., "identity": ...,
// "ok": every action performed, "results": [{"action", "cursor" | "error", "i", "ok"}...],
// "synthetic": ...}; the final cursor is read after hidStatus().
[[nodiscard]] json::Object runInput(std::span<const inputAction> actions,
                                    Sleeper& sleeper = realSleeper());

// Starts the virtual HID devices if they do not exist yet (a failure is ignored), then
// reports {"available": true, "path": "iokit" | "cgevent-hidstate", "synthetic": bool}.
[[nodiscard]] json::Object hidStatus();

// Mouse event type and button for a button name ("" means "left"); ok is false for a
// name outside "left", "right" and "middle".
struct MouseType {
  uint32_t type = 0;
  uint32_t button = 0;
  bool ok = false;
};
[[nodiscard]] MouseType cgMouseType(std::string_view button, bool down);

// The pointer location as the JSON array [x, y].
[[nodiscard]] json::Object cursorPosition();

}  // namespace vorlane::desktop
