#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace vorlane::json {
namespace {

std::string encoded(const Object& value) {
  auto text = encode(value);
  EXPECT_TRUE(text) << text.error().message;
  return text.value_or("");
}

struct StringCase {
  std::string input;
  std::string expected;
};

TEST(JsonWriter, EscapesStrings) {
  const StringCase cases[] = {
      {"plain", R"("plain")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f/", "\"\x7f/\""},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\u00e9 \u4e16 \U0001F600", "\"caf\u00e9 \u4e16 \U0001F600\""},
      // Each invalid byte on its own: a lone continuation, a truncated sequence, an
      // overlong form and an encoded surrogate.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(Object(c.input)), c.expected) << c.input;
  }
}

TEST(JsonWriter, EscapesObjectKeys) {
  EXPECT_EQ(encoded(Object{{"a<b", 1}, {"\xff", 2}}), R"({"a\u003cb":1,"\ufffd":2})");
}

struct NumberCase {
  double value;
  const char* expected;
};

TEST(JsonWriter, LaysOutDoublesAsEcmascript) {
  const NumberCase cases[] = {
      {100.0, "100"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.0, "0"},
      {-0.0, "0"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {123e-20, "1.23e-18"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {9.999999999999999e20, "999999999999999900000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(Object(c.value)), c.expected) << c.value;
  }
}

TEST(JsonWriter, WritesIntegersPlain) {
  EXPECT_EQ(encoded(Object(int64_t{0})), "0");
  EXPECT_EQ(encoded(Object(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(encoded(Object(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(encoded(Object(int64_t{100000000000000000})), "100000000000000000");
}

TEST(JsonWriter, RefusesNonFiniteNumbersAnywhere) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double d : bad) {
    EXPECT_FALSE(encode(Object(d)));
    EXPECT_FALSE(encode(Object{{"ok", true}, {"deep", {{"x", Object::array({1, d})}}}}));
    EXPECT_FALSE(encode(Record{{"x", d}}));
  }
  auto text = encode(Object(std::nan("")));
  EXPECT_EQ(text.error().message, "json: unsupported value: NaN");
}

TEST(JsonWriter, ObjectKeysInByteOrderRecordsInInsertionOrder) {
  Object obj;
  obj["b"] = 1;
  obj["a"] = 2;
  obj["B"] = 3;
  obj["\xc3\xa9"] = 4;
  obj["ok"] = true;
  EXPECT_EQ(encoded(obj), "{\"B\":3,\"a\":2,\"b\":1,\"ok\":true,\"\xc3\xa9\":4}");

  Record rec;
  rec["schema_version"] = 1;
  rec["phase"] = "idle";
  rec["file_count"] = 0;
  rec["reconciled"] = nullptr;
  auto text = encode(rec);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"schema_version":1,"phase":"idle","file_count":0,"reconciled":null})");
}

TEST(JsonWriter, CompactNesting) {
  Object value = {{"list", {1, "two", nullptr, false, Object::object(), Object::array()}},
                  {"nested", {{"k", 0.5}}}};
  EXPECT_EQ(encoded(value), R"({"list":[1,"two",null,false,{},[]],"nested":{"k":0.5}})");
}

TEST(JsonWriter, AppendNumberLeavesOutputUntouchedOnFailure) {
  std::string out = "x";
  EXPECT_FALSE(appendNumber(out, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(out, "x");
}

}  // namespace
}  // namespace vorlane::json
