// The key tables of the input engine: key names to macOS virtual keycodes (US layout),
// shifted characters to the character on the same key, and the modifier names released
// after typing and combinations.
//
// initKeyTables() fills the tables once; the process calls it at start, before any
// command or request runs. Afterwards they never change and are read from any thread
// without a lock. A lookup before initKeyTables() finds nothing. Calling it again (or
// from several threads) is harmless.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorlane::desktop {

// Fill `keyNameToCode`, then `shiftedCharToKey` (each also callable on its own).
void initKeyNameToCode();
void initShiftedCharToKey();
void initKeyTables();

// Keycode of a key name, matched exactly (callers trim and lower-case first).
[[nodiscard]] std::optional<uint16_t> keyCodeForName(std::string_view name);
// The unshifted character on the key of a shifted US-layout character ('!' -> '1').
[[nodiscard]] std::optional<char32_t> baseOfShiftedChar(char32_t shifted);

// Entry counts, for checks of the tables themselves.
[[nodiscard]] std::size_t keyNameCount();
[[nodiscard]] std::size_t shiftedCharCount();

// Released, in this order, after every "type" and "hotkey".
inline constexpr std::array<std::string_view, 4> canonicalModifierNames = {"command", "control",
                                                                           "option", "shift"};
// Their keycodes, in the same order; fixed so that the release never depends on a lookup.
inline constexpr std::array<uint16_t, 4> canonicalModifierCodes = {55, 59, 58, 56};

// Which key types `r` on a US layout and whether shift must be held. When `ok` is false
// no key does, and `code` and `shift` mean nothing.
struct CharKey {
  uint16_t code = 0;
  bool shift = false;
  bool ok = false;
};
[[nodiscard]] CharKey charKeycode(char32_t r);

}  // namespace vorlane::desktop
