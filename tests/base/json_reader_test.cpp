/*
 * Exercises the JSON reader: parse builds a Record, encode writes it back, and the Scanner's skip
 * walks the same grammar without building anything. Most tests compare re-encoded or stored values
 * with expected text, which pins down member order, duplicate keys, integer versus floating
 * storage and the repair of invalid text. Each error case checks parse's message and, through
 * skipError, that skip gives the identical message, the nesting limit kMaxDepth included.
 * parseFirst is tested apart because it stops after the first value and words end-of-input errors
 * differently.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_scanner.h"

namespace vorlane::json {
namespace {

// A failed parse is recorded with its input and message, and the test continues with an empty
// Record so that one bad fixture does not stop the loop.
Record parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value) << text << ": " << value.error().message;
  return value.value_or(Record());
}

// An encode failure yields "", which then fails the comparison with the expected text.
std::string reencoded(std::string_view text) {
  auto out = encode(parsed(text));
  EXPECT_TRUE(out);
  return out.value_or("");
}

struct TextCase {
  std::string input;
  std::string expected;
};

// What the scanner's skip() says of a whole text: "" where it passes over it to the end,
// else the syntax error.
std::string skipError(std::string_view text) {
  Scanner scanner(text);
  // On success the offset must reach the text's length, so the whitespace-padded inputs elsewhere
  // in this file show that trailing whitespace is consumed too.
  if (!scanner.skip() || !scanner.end()) return scanner.error();
  EXPECT_EQ(scanner.offset(), text.size());
  return "";
}

TEST(JsonReader, KeepsDocumentOrderAndValues) {
  // \/ re-encodes as a plain slash, upper-case hex reads like lower-case, and a surrogate pair
  // becomes a single character.
  const TextCase cases[] = {
      {R"({"z":1,"a":[true,false,null],"m":{"y":"s","b":-2}})",
       R"({"z":1,"a":[true,false,null],"m":{"y":"s","b":-2}})"},
      {" \t\r\n[ 1 , {} , [ ] , \"\" ] \n", R"([1,{},[],""])"},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u4E16")", "\"A\u00e9\u4e16\""},
      {R"("\ud83d\ude00")", "\"\U0001F600\""},
      // The last of identical keys wins and takes the place where it appeared last.
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      {R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reencoded(c.input), c.expected) << c.input;
}

TEST(JsonReader, RepairsInvalidTextToReplacementCharacters) {
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xef\xbf\xbd";
  const TextCase cases[] = {
      {"\"a\x80z\"", "a" + fffd + "z"},
      {"\"\xe2\x82\"", fffd + fffd},
      {"\"\xc0\xaf\"", fffd + fffd},
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud83d\ude00")", fffd + "\U0001F600"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {"\"\xf0\x9f\x98\x80\"", "\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.input).get<std::string>(), c.expected) << c.input;
  }
  // Keys are repaired the same way.
  const Record obj = parsed("{\"k\xff\":1}");
  EXPECT_TRUE(obj.contains("k" + fffd));
}

TEST(JsonReader, StoresIntegersApartFromOtherNumbers) {
  // Values that fit int64 are stored signed, and larger ones up to UINT64_MAX unsigned. A point or
  // an exponent, or an integer beyond both ranges, makes a double, so 1.0 and 1e3 are floats
  // though integral.
  const Record values = parsed(
      "[0,-0,42,-7,9223372036854775807,-9223372036854775808,9223372036854775808,"
      "18446744073709551615,18446744073709551616,-9223372036854775809,1.0,1e3,1E-2,0.5,"
      "1e400,-1e400,1e-400,123456789012345678901234567890e-10]");
  ASSERT_EQ(values.size(), 18u);
  // Requires signed storage, not just an integer, so a small value stored unsigned would fail
  // here.
  const auto integer = [&](int i, int64_t v) {
    EXPECT_TRUE(values[i].is_number_integer() && !values[i].is_number_unsigned()) << i;
    EXPECT_EQ(values[i].get<int64_t>(), v) << i;
  };
  const auto real = [&](int i, double v) {
    EXPECT_TRUE(values[i].is_number_float()) << i;
    EXPECT_EQ(values[i].get<double>(), v) << i;
  };
  integer(0, 0);
  integer(1, 0);
  integer(2, 42);
  integer(3, -7);
  integer(4, INT64_MAX);
  integer(5, INT64_MIN);
  // 2^63 no longer fits int64, so it moves to unsigned storage.
  EXPECT_TRUE(values[6].is_number_unsigned());
  EXPECT_EQ(values[6].get<uint64_t>(), 9223372036854775808ull);
  EXPECT_EQ(values[7].get<uint64_t>(), UINT64_MAX);
  // 2^64 overflows uint64 and -2^63-1 underflows int64, so both fall back to double.
  real(8, 18446744073709551616.0);
  real(9, -9223372036854775809.0);
  real(10, 1.0);
  real(11, 1000.0);
  real(12, 0.01);
  real(13, 0.5);
  // Out-of-range exponents saturate instead of failing: 1e400 becomes infinity and 1e-400 becomes
  // 0.
  real(14, INFINITY);
  real(15, -INFINITY);
  real(16, 0.0);
  // Thirty digits scaled by e-10 stay a float, rounded to the double nearest 12345678901234567890.
  real(17, 12345678901234567890.0);
}

TEST(JsonReader, ReportsSyntaxErrors) {
  // Input cut off anywhere reports an unexpected end, not a character. "01" reads 0 and then
  // rejects the 1 as trailing. A byte order mark is not skipped: its first byte is reported as the
  // offending character.
  const TextCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "unexpected end of JSON input"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"\x00\"", 3), "invalid character '\\x00' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"("\ud800\u12")", "invalid character '\"' in \\u hexadecimal character escape"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.input);
    ASSERT_FALSE(value) << c.input;
    EXPECT_EQ(value.error().message, c.expected) << c.input;
    // Passing over a value without keeping it checks it the same way.
    EXPECT_EQ(skipError(c.input), c.expected) << c.input;
  }
}

// The inputs include escapes, invalid UTF-8, a key with a bad byte and numbers that overflow. skip
// must accept what parse repairs or saturates rather than reject it.
TEST(JsonReader, SkippingPassesOverWhatParsingAccepts) {
  for (const char* text :
       {R"({"z":1,"a":[true,false,null],"m":{"y":"s","b":-2}})", " [ 1 , {} , [ ] , \"\" ] ",
        R"("\ud800\ud83d\ude00\"\\\/\b\f\n\r\t")", "\"a\x80z\xed\xa0\x80\"", "-0.5e-3",
        "{\"k\xff\":[1e400,18446744073709551616]}", "null"}) {
    EXPECT_TRUE(parse(text)) << text;
    EXPECT_EQ(skipError(text), "") << text;
  }
}

// Wraps inner in depth containers, and objects use the key "k" at each level: nested(2, '{', '}',
// "1") is {"k":{"k":1}}.
std::string nested(int depth, char open, char close, std::string_view inner) {
  std::string text;
  for (int i = 0; i < depth; ++i)
    text += open == '{' ? std::string("{\"k\":") : std::string(1, open);
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonReader, LimitsNestingDepth) {
  // kMaxDepth levels around a scalar pass. An empty container counts as a level itself, so it fits
  // inside kMaxDepth-1 levels, and kMaxDepth levels around it fail.
  EXPECT_TRUE(parse(nested(kMaxDepth, '[', ']', "1")));
  EXPECT_TRUE(parse(nested(kMaxDepth, '{', '}', "1")));
  EXPECT_TRUE(parse(nested(kMaxDepth - 1, '[', ']', "{}")));
  for (const std::string& deep :
       {nested(kMaxDepth + 1, '[', ']', "1"), nested(kMaxDepth + 1, '{', '}', "1"),
        nested(kMaxDepth, '[', ']', "{}"), nested(100000, '[', ']', "")}) {
    auto value = parse(deep);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, "exceeded max depth");
    EXPECT_EQ(skipError(deep), "exceeded max depth");
  }
  // skip also accepts exactly kMaxDepth levels of objects.
  EXPECT_EQ(skipError(nested(kMaxDepth, '{', '}', "1")), "");
}

TEST(JsonReader, ParseFirstReadsOnlyTheFirstValue) {
  const struct {
    std::string input;
    std::string expected;
    std::size_t consumed;
  } cases[] = {
      {R"({"app":"Finder"} trailing garbage)", R"({"app":"Finder"})", 16},
      {"  [1,2][3]", "[1,2]", 7},
      {"123abc", "123", 3},
      {"\"s\"\n", "\"s\"", 3},
      {"null", "null", 4},
  };
  // consumed covers leading whitespace and the value but nothing after it: "  [1,2][3]" gives 2
  // spaces + 5 = 7, and the newline after "s" is not counted.
  for (const auto& c : cases) {
    std::size_t consumed = 0;
    auto value = parseFirst(c.input, consumed);
    ASSERT_TRUE(value) << c.input << ": " << value.error().message;
    EXPECT_EQ(encode(*value).value_or("?"), c.expected);
    EXPECT_EQ(consumed, c.consumed) << c.input;
  }
}

TEST(JsonReader, ParseFirstErrorsAsAStreamDecoder) {
  // Empty or all-whitespace input reports EOF, and input cut off inside a value reports unexpected
  // EOF. Other syntax errors keep parse's wording.
  const TextCase cases[] = {
      {"", "EOF"},
      {" \n ", "EOF"},
      {R"({"app":)", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"}", "invalid character '}' looking for beginning of value"},
      {R"({"a" x})", "invalid character 'x' after object key"},
  };
  for (const auto& c : cases) {
    auto value = parseFirst(c.input);
    ASSERT_FALSE(value) << c.input;
    EXPECT_EQ(value.error().message, c.expected) << c.input;
  }
}

TEST(JsonReader, ReencodingReadsBack) {
  // The text holds a lone surrogate that parse repairs, characters that encode escapes, -0.0, a
  // tiny and a large float, and a NUL. So the first encoding may differ from this text, but it
  // must then be stable.
  const std::string text =
      R"({"action":"type","text":"<\u2028>\ud800","x":1.5e-9,"n":-0.0,"big":1e21,)"
      R"("list":[1,2.25,"\u0000",{"k":[]}]})";
  const Record first = parsed(text);
  const std::string once = encode(first).value();
  const Record second = parsed(once);
  // Equal Records and equal encodings show that the first encoding parses back to the same value
  // and encodes to itself.
  EXPECT_EQ(first, second);
  EXPECT_EQ(encode(second).value(), once);
}

}  // namespace
}  // namespace vorlane::json
