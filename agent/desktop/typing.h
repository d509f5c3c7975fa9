// Text and key combinations turned into key events through the native key operations.
//
// None of these takes a lock or keeps state: pressed keys live in the native layer, and
// two lists running at once interleave their events. The key tables must be filled
// (initKeyTables) before use. Pauses go through `sleeper`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/sleeper.h"

namespace vorlane::desktop {

inline constexpr int64_t kDefaultTypeIntervalMs = 12;
inline constexpr int64_t kDefaultHotkeyIntervalMs = 80;

// Types `text` (UTF-8; each invalid byte types as U+FFFD). Characters of the US layout go
// out as key presses, shifted ones with shift held; any other character as its UTF-16
// code units. `intervalMs` <= 0 means 12; no upper bound. Ends with releaseModifiers().
void typeText(std::string_view text, int64_t intervalMs, Sleeper& sleeper);

// Presses `keys` in order, then releases them in reverse order, pausing after every
// event; `intervalMs` <= 0 means 80. Every name is resolved (trimmed, lower-cased) before
// anything is posted: for the first unknown one the Error is "unknown key name: " and the
// name as given, quoted, and nothing at all is posted. On success ends with
// releaseModifiers().
[[nodiscard]] Status hotkeyCombo(std::span<const std::string> keys, int64_t intervalMs,
                                 Sleeper& sleeper);

// Posts a key release for command, control, option and shift, held or not.
void releaseModifiers();

}  // namespace vorlane::desktop
