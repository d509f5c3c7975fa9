#include "desktop/typing.h"

#include <optional>
#include <vector>

#include "base/text.h"
#include "desktop/key_tables.h"
#include "native/native.h"

namespace vorlane::desktop {
namespace {

constexpr uint16_t kShiftKeycode = 56;

// Releases the modifiers when the typing or combination ends, however it ends.
class ModifierRelease {
 public:
  ModifierRelease() = default;
  ModifierRelease(const ModifierRelease&) = delete;
  ModifierRelease& operator=(const ModifierRelease&) = delete;
  ~ModifierRelease() { releaseModifiers(); }
};

void pause(Sleeper& sleeper, int64_t ms) { sleeper.sleepMs(clampPauseMs(ms)); }

// Unicode lower case, as far as it matters for a lookup in the key table: every name there
// is ASCII, and besides A-Z only U+0130 (capital I with dot) and U+212A (Kelvin sign) have
// an ASCII lower case. Other characters are kept, and so never match.
std::string lowerForLookup(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char32_t c : text::decodeUtf8(name)) {
    if (c >= U'A' && c <= U'Z') {
      c = c - U'A' + U'a';
    } else if (c == 0x0130) {
      c = U'i';
    } else if (c == 0x212A) {
      c = U'k';
    }
    text::appendUtf8(out, c);
  }
  return out;
}

void typeCodePoint(char32_t r, int64_t iv, Sleeper& sleeper) {
  CharKey key = charKeycode(r);
  if (key.ok && key.shift) {
    post_key_event(kShiftKeycode, 1);
    pause(sleeper, iv);
    post_char_key_event(key.code, 1, 1);
    pause(sleeper, iv);
    post_char_key_event(key.code, 0, 1);
    pause(sleeper, iv);
    post_key_event(kShiftKeycode, 0);
  } else if (key.ok) {
    post_char_key_event(key.code, 1, 0);
    post_char_key_event(key.code, 0, 0);
  } else {
    char16_t units[2];
    int count = 0;
    if (r > 0xFFFF) {
      char32_t v = r - 0x10000;
      units[count++] = static_cast<char16_t>(0xD800 + (v >> 10));
      units[count++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      units[count++] = static_cast<char16_t>(r);
    }
    for (int i = 0; i < count; ++i) {
      post_unicode_char(units[i], 1);
      post_unicode_char(units[i], 0);
    }
  }
  pause(sleeper, iv);
}

}  // namespace

void releaseModifiers() {
  for (uint16_t code : canonicalModifierCodes) post_key_event(code, 0);
}

void typeText(std::string_view text, int64_t intervalMs, Sleeper& sleeper) {
  ModifierRelease release;
  int64_t iv = intervalMs <= 0 ? kDefaultTypeIntervalMs : intervalMs;
  for (char32_t r : text::decodeUtf8(text)) typeCodePoint(r, iv, sleeper);
}

Status hotkeyCombo(std::span<const std::string> keys, int64_t intervalMs, Sleeper& sleeper) {
  int64_t iv = intervalMs <= 0 ? kDefaultHotkeyIntervalMs : intervalMs;
  std::vector<uint16_t> codes;
  codes.reserve(keys.size());
  for (const std::string& key : keys) {
    std::optional<uint16_t> code = keyCodeForName(lowerForLookup(text::trim(key)));
    if (!code) return fail("unknown key name: " + text::quote(key));
    codes.push_back(*code);
  }
  ModifierRelease release;
  for (uint16_t code : codes) {
    post_key_event(code, 1);
    pause(sleeper, iv);
  }
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    post_key_event(*it, 0);
    pause(sleeper, iv);
  }
  return {};
}

}  // namespace vorlane::desktop
