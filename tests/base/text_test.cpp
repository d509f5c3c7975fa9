#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"

namespace vorlane::text {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
  const Case cases[] = {
      {"", ""},
      {"  \t\n\v\f\r ", ""},
      {" Finder ", "Finder"},
      {"\u00a0\u0085Safari\u3000\u2028", "Safari"},
      {"\u1680\u2000\u200a\u2029\u202f\u205fx y\u2009", "x y"},
      // Not white space: zero-width space, BOM, NUL, an invalid byte.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      {std::string("\0a\0", 3), std::string("\0a\0", 3)},
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << quote(c.input);
}

TEST(Text, QuoteEscapesLikeTheQVerb) {
  const Case cases[] = {
      {"", R"("")"},
      {"Finder", R"("Finder")"},
      {"say \"hi\" \\", R"("say \"hi\" \\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"caf\u00e9 \u4e16 \U0001F600 \ufffd", "\"caf\u00e9 \u4e16 \U0001F600 \ufffd\""},
      {"\u00a0\u0085\u200b\u2028\ufeff", R"("\u00a0\u0085\u200b\u2028\ufeff")"},
      {"\U000e0001\U0010ffff", R"("\U000e0001\U0010ffff")"},
      {"'", R"("'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.input), c.expected);
}

// Outside text in messages is bounded: whole up to the bound, else cut there on a
// character boundary and marked with its full length.
TEST(Text, QuoteAndClipShowAtMostTheBoundOfOutsideText) {
  const std::string atBound(kShownBytes, 'a');
  const std::string over = atBound + "b";
  // A two-byte character straddling the bound is left out whole, never split.
  const std::string straddling = std::string(kShownBytes - 1, 'a') + "\u00e9";
  const std::string huge(4 << 20, 'x');
  const struct {
    std::string input, quoted, clipped;
  } cases[] = {
      {atBound, '"' + atBound + '"', atBound},
      {over, '"' + atBound + "\"... (cut from 257 bytes)", atBound + "... (cut from 257 bytes)"},
      {straddling, '"' + straddling.substr(0, kShownBytes - 1) + "\"... (cut from 257 bytes)",
       straddling.substr(0, kShownBytes - 1) + "... (cut from 257 bytes)"},
      {huge, '"' + huge.substr(0, kShownBytes) + "\"... (cut from 4194304 bytes)",
       huge.substr(0, kShownBytes) + "... (cut from 4194304 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.input), c.quoted);
    EXPECT_EQ(clip(c.input), c.clipped);
  }
  EXPECT_EQ(clip(huge, kShownPathBytes),
            huge.substr(0, kShownPathBytes) + "... (cut from 4194304 bytes)");
}

// The bound counts what the JSON writer makes of the shown text, where one byte can take
// six ("<" is written \u003c, an invalid byte \ufffd): a message carrying it, its answer
// and the log line stay within a few KiB whatever the text is made of.
TEST(Text, QuoteAndClipBoundTheTextAsJSONWritesIt) {
  const std::string marker = "... (cut from 4194304 bytes)";
  const auto jsonSize = [](const std::string& s) {
    auto encoded = json::encode(json::Object(s));
    EXPECT_TRUE(encoded);
    return encoded ? encoded->size() - 2 : 0;  // without the string's own quotes
  };
  for (const std::string unit : {"<", ">", "&", "\"", "\\", "\x01", "\n", "\x7f", "\xff", "\u2028",
                                 "\u00a0", "\u00e9", "\U0001F600", "a<\xc3"}) {
    std::string huge = unit;
    while (huge.size() < (4u << 20)) huge += huge;
    huge.resize(4u << 20);
    const std::string shownQuote = quote(huge);
    const std::string shownClip = clip(huge);
    const std::string shownPath = clip(huge, kShownPathBytes);
    ASSERT_TRUE(shownQuote.ends_with("\"" + marker)) << shownQuote;
    ASSERT_TRUE(shownClip.ends_with(marker)) << shownClip;
    EXPECT_LE(jsonSize(shownQuote), 2 * 2 + kShownBytes + marker.size()) << quote(unit);
    EXPECT_LE(jsonSize(shownClip), kShownBytes + marker.size()) << quote(unit);
    EXPECT_LE(jsonSize(shownPath), kShownPathBytes + marker.size()) << quote(unit);
    // Taken up to the bound, not far below it: one character more would not fit.
    EXPECT_GT(jsonSize(shownClip) + 6 * 4, kShownBytes + marker.size()) << quote(unit);
  }
  // Six-fold escapes: 42 of "<" fit 256 bytes, 170 fit 1024.
  const std::string angles(4 << 20, '<');
  EXPECT_EQ(clip(angles), std::string(42, '<') + marker);
  EXPECT_EQ(clip(angles, kShownPathBytes), std::string(170, '<') + marker);
  EXPECT_EQ(quote(angles), '"' + std::string(42, '<') + '"' + marker);
  // An invalid byte is quoted as \xff, which JSON writes in five bytes: 51 of them fit.
  EXPECT_EQ(quote(std::string(kShownBytes + 1, '\xff')),
            '"' + repeat("\\xff", 51) + "\"... (cut from 257 bytes)");
}

TEST(Text, DecodesEachInvalidByteAsOneReplacement) {
  const struct {
    std::string input;
    std::vector<char32_t> expected;
  } cases[] = {
      {"aé€😀", {'a', 0xE9, 0x20AC, 0x1F600}},
      {"\x80", {0xFFFD}},
      {"\xc3", {0xFFFD}},
      {"\xc3(", {0xFFFD, '('}},
      {"\xe2\x82\xac\xe2\x82", {0x20AC, 0xFFFD, 0xFFFD}},
      {"\xc0\x80", {0xFFFD, 0xFFFD}},              // overlong NUL
      {"\xe0\x80\xaf", {0xFFFD, 0xFFFD, 0xFFFD}},  // overlong '/'
      {"\xf0\x8f\xbf\xbf", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // surrogate U+D800
      {"\xed\x9f\xbf", {0xD7FF}},
      {"\xee\x80\x80", {0xE000}},
      {"\xf4\x8f\xbf\xbf", {0x10FFFF}},
      {"\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // past U+10FFFF
      {"\xf5\xf8\xfe\xff", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeUtf8(c.input), c.expected) << quote(c.input);
    const bool valid = std::find(c.expected.begin(), c.expected.end(), 0xFFFD) == c.expected.end();
    EXPECT_EQ(isValidUtf8(c.input), valid) << quote(c.input);
    std::string repaired;
    for (char32_t cp : c.expected) appendUtf8(repaired, cp);
    EXPECT_EQ(repairUtf8(c.input), repaired) << quote(c.input);
    EXPECT_TRUE(isValidUtf8(repairUtf8(c.input)));
  }
}

TEST(Text, AppendUtf8ReplacesWhatHasNoEncoding) {
  std::string out;
  for (char32_t cp : {char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0xD800}, char32_t{0x110000}}) {
    appendUtf8(out, cp);
  }
  EXPECT_EQ(out,
            "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80"
            "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Text, Utf16Measurement) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("é€"), 2u);
  EXPECT_EQ(utf16Length("😀x"), 3u);
  EXPECT_EQ(utf16Length("\xff\xe2\x82"), 3u);
  EXPECT_EQ(toUtf16("a\u00e9\U0001F600\xff"), u"a\u00e9\U0001F600\uFFFD");
  EXPECT_EQ(toUtf16("a\u00e9\U0001F600\xff").size(), utf16Length("a\u00e9\U0001F600\xff"));
}

TEST(Text, ToLowerAsciiLeavesOtherBytes) {
  EXPECT_EQ(toLowerAscii("Screen_Recording ÄÉ\xff"), "screen_recording ÄÉ\xff");
}

TEST(Text, Printable) {
  for (char32_t cp : {U' ', U'a', U'~', U'\u00e9', U'\u4e16', U'\U0001F600', U'\ufffd'}) {
    EXPECT_TRUE(isPrintable(cp)) << static_cast<uint32_t>(cp);
  }
  for (char32_t cp : {U'\0', U'\n', char32_t{0x7F}, U'\u00a0', U'\u200b', U'\u2028',
                      char32_t{0xD800}, U'\ue000', U'\U000e0001', char32_t{0x110000}}) {
    EXPECT_FALSE(isPrintable(cp)) << static_cast<uint32_t>(cp);
  }
}

}  // namespace
}  // namespace vorlane::text
