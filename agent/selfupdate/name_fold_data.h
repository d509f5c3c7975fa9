// The Unicode tables behind name folding (name_fold.h), generated from the Unicode 14.0
// character database by scripts/gen-name-fold-data.py. Read-only data; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vorlane::selfupdate::unicode {

// One code point and the code points it maps to: targets[offset, offset + length).
struct CodePointMapping {
  char32_t from;
  uint16_t offset;
  uint8_t length;
};

// Code points first..last, all of one canonical combining class other than 0.
struct CombiningClassRange {
  char32_t first;
  char32_t last;
  uint8_t value;
};

// Full case folding (status C and F), sorted by code point; unlisted code points fold to
// themselves.
[[nodiscard]] std::span<const CodePointMapping> caseFolding();
[[nodiscard]] std::span<const char32_t> caseFoldingTargets();
// Full canonical decomposition (already applied recursively), sorted by code point; Hangul
// syllables are not listed (their decomposition is arithmetic).
[[nodiscard]] std::span<const CodePointMapping> canonicalDecomposition();
[[nodiscard]] std::span<const char32_t> canonicalDecompositionTargets();
// Sorted, disjoint ranges; unlisted code points have class 0.
[[nodiscard]] std::span<const CombiningClassRange> combiningClasses();
// The Unicode version the tables were generated from ("14.0.0"); the generator refuses any
// other.
[[nodiscard]] std::string_view unicodeVersion();

}  // namespace vorlane::selfupdate::unicode
