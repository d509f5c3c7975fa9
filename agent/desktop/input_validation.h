// The limits an input list must meet before the HTTP endpoint runs it. The command line
// runs its lists unchecked, so the engine must not rely on any of these limits.
//
// Pure; posts nothing and reads no state; safe from any thread.
#pragma once

#include <span>

#include "base/error.h"
#include "desktop/input_action.h"

namespace vorlane::desktop {

inline constexpr double kMaxCoordinate = 10000000;  // absolute value, points
inline constexpr int64_t kMaxKeycode = 65535;
inline constexpr size_t kMaxTextUtf16 = 4096;  // UTF-16 code units
inline constexpr int64_t kMaxIntervalMs = 1000;
inline constexpr size_t kMaxHotkeyKeys = 16;
inline constexpr int64_t kMaxWaitMs = 30000;
inline constexpr int64_t kMaxTotalDelayMs = 30000;  // estimate for the whole list

// Success when every action passes (the empty list passes). Otherwise the Error for the
// first broken rule, in list order, e.g. "action 3 has invalid keycode"; later actions
// are not looked at. The count of 1 to 256 actions is the endpoint's own check.
[[nodiscard]] Status validateInputActions(std::span<const inputAction> actions);

}  // namespace vorlane::desktop
