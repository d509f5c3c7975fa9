// Text helpers shared by the agent: Unicode trimming, %q quoting of messages and the bound
// on outside text shown in them, UTF-8 decoding with one U+FFFD per invalid byte, and
// UTF-16 measurement and encoding. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::text {

// Removes leading and trailing white space: ASCII space, \t \n \v \f \r and the other
// Unicode white-space characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] std::string trim(std::string_view s);

// The most bytes that one outside text (a manifest field, a source, a request value) takes
// in a message, counted as the JSON writer writes it ("<" takes the six bytes of its
// escape). A message, an answer that carries it and a log line that repeats it (raw, so no
// longer) then stay a few KiB whatever was sent: a longer text is cut at this bound and
// marked.
inline constexpr std::size_t kShownBytes = 256;
// The same for a whole file-system path: the longest path macOS opens (PATH_MAX), so every
// path that can name a file is shown whole unless escapes widen it.
inline constexpr std::size_t kShownPathBytes = 1024;

// A double-quoted string with backslash escapes for quotes, backslashes and control or
// non-printable characters (\n, \t, \x00, \u00a0 ...), as the %q message verb writes. Only
// as many characters are quoted as take at most kShownBytes once the quoted text is written
// as a JSON string (never splitting a character); when that is not all of `s`, the closing
// quote is followed by the marker of clip().
[[nodiscard]] std::string quote(std::string_view s);

// %s for outside text: the longest prefix of `s` (never splitting a character) that takes
// at most `limit` bytes written as a JSON string, so `s` itself when it fits; when that is
// not all of `s`, followed by the marker "... (cut from <size> bytes)".
[[nodiscard]] std::string clip(std::string_view s, std::size_t limit = kShownBytes);

// Decodes UTF-8 into code points; each byte that does not start a valid sequence
// becomes one U+FFFD.
[[nodiscard]] std::vector<char32_t> decodeUtf8(std::string_view s);
// The same text with each invalid byte replaced by U+FFFD's three bytes.
[[nodiscard]] std::string repairUtf8(std::string_view s);
[[nodiscard]] bool isValidUtf8(std::string_view s);
void appendUtf8(std::string& out, char32_t cp);

// Number of UTF-16 code units of the decoded text (invalid bytes count as one each).
[[nodiscard]] std::size_t utf16Length(std::string_view s);
[[nodiscard]] std::u16string toUtf16(std::string_view s);

[[nodiscard]] std::string toLowerAscii(std::string_view s);

// The backslash escape that JSON strings and quote() both give \b \f \n \r and \t (the
// two characters "\\n" for a line feed), or nullptr for any other character.
[[nodiscard]] const char* controlEscape(char32_t c);
// `digits` lower-case hex digits of `value`, most significant first.
void appendHex(std::string& out, uint32_t value, int digits);

// One character decoded at byte offset `pos` of `s` (pos < s.size()): a valid sequence
// gives its code point and length; an invalid byte gives U+FFFD, size 1, valid false.
struct Rune {
  char32_t cp;
  std::size_t size;
  bool valid;
};
[[nodiscard]] Rune decodeRune(std::string_view s, std::size_t pos);

// Unicode letters, marks, numbers, punctuation, symbols and the ASCII space.
[[nodiscard]] bool isPrintable(char32_t cp);
// The white-space characters that trim() removes.
[[nodiscard]] bool isSpace(char32_t cp);

}  // namespace vorlane::text
