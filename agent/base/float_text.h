// Decimal text to double, for the JSON reader and the query parameters. The standard
// library cannot do this everywhere the agent is built: the libc++ of Apple's toolchains
// has no floating-point std::from_chars, so the conversion comes from fast_float, which
// rounds correctly and ignores the locale. Pure and thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace vorlane::text {

struct DoubleText {
  double value;
  const char* end;  // one past the last character read
};

// Reads the longest number at the start of [first, last) as std::from_chars does with
// chars_format::general: an optional '-', digits with an optional fraction and exponent
// (no leading '+', no hexadecimal), or "inf", "infinity" and "nan" in any case. The value
// is the nearest double (ties to even). A number beyond the largest double reads as
// infinity and one nearer zero than the smallest subnormal as zero, each with the
// number's sign. nullopt when no number starts at `first`.
[[nodiscard]] std::optional<DoubleText> readDouble(const char* first, const char* last);

// The value readDouble gives `num`, a number in the syntax above that lies outside the
// range of a double: infinity when its magnitude is too large, zero when too small, each
// with the number's sign. Only fast_float releases that report a range error reach this
// (Debian's rounds silently; the newer ones a Mac's package manager installs report it),
// so it is a function of its own, which tests reach directly.
[[nodiscard]] double outOfRangeDouble(std::string_view num);

}  // namespace vorlane::text
