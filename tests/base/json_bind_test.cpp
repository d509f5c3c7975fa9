/*
 * Tests the helpers that move values from a parsed Record into typed fields. find matches object
 * keys ignoring case, with Unicode simple folding, and the last match in document order wins. Each
 * read helper treats an absent value (nullptr) or JSON null as success that leaves the destination
 * alone, and writes only when the kind fits. Otherwise it returns an error naming the value's
 * kind, the target kind and the field.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace vorlane::json {
namespace {

// A parse failure counts as a test failure with the parser's message, but the test goes on with an
// empty Record so that later checks fail on their own.
Record doc(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value) << value.error().message;
  return value.value_or(Record());
}

TEST(JsonBind, FindMatchesWithoutCaseAndTakesTheLastMatch) {
  // Both "X" and "x" match "x", and "x":3 comes last, so it wins; "dY" and "Keys" match their
  // lower-case spellings.
  const Record obj = doc(R"({"X":1,"y":2,"x":3,"Keys":4,"dY":5})");
  ASSERT_NE(find(obj, "x"), nullptr);
  EXPECT_EQ(*find(obj, "x"), 3);
  EXPECT_EQ(*find(obj, "Y"), 2);
  EXPECT_EQ(*find(obj, "keys"), 4);
  EXPECT_EQ(*find(obj, "dy"), 5);
  EXPECT_EQ(find(obj, "button"), nullptr);
  // Whitespace is part of the key, so "x " matches nothing, and an empty key matches nothing here
  // either.
  EXPECT_EQ(find(obj, "x "), nullptr);
  EXPECT_EQ(find(obj, ""), nullptr);

  // Document order decides, also when an identical key repeats after a case variant.
  EXPECT_EQ(*find(doc(R"({"x":1,"X":2,"x":3})"), "x"), 3);
  // When the case variant comes last, it wins over the exact spelling before it: 2, not 1.
  EXPECT_EQ(*find(doc(R"({"x":1,"X":2})"), "x"), 2);

  // Unicode simple folding onto ASCII: Kelvin sign, long s, dotless and dotted i.
  const Record folded =
      doc(R"({"\u212aeycode":1,"\u017fhift":2,"\u0131nterval_ms":3,"t\u0130x":4})");
  EXPECT_EQ(*find(folded, "keycode"), 1);
  EXPECT_EQ(*find(folded, "shift"), 2);
  EXPECT_EQ(*find(folded, "interval_ms"), 3);
  EXPECT_EQ(*find(folded, "tix"), 4);
  // ä has no simple fold onto an ASCII letter, so it never matches "a".
  EXPECT_EQ(find(doc(R"({"\u00e4pp":1})"), "app"), nullptr);

  // Arrays and null have no keys: find returns nullptr instead of failing.
  EXPECT_EQ(find(doc("[1]"), "x"), nullptr);
  EXPECT_EQ(find(doc("null"), "x"), nullptr);
}

// One readInt64 case; out starts at 77 so that a case can show the field was left alone.
struct IntCase {
  std::string json;
  bool ok;
  int64_t value;        // when ok
  std::string message;  // when not ok
};

TEST(JsonBind, ReadInt64IsStrict) {
  // null succeeds and keeps 77. 2^63 is reported with its digits, while -2^63-1 is reported
  // rounded as a double. 1.0 shows as 1, so integral floats are rejected too, and infinite 1e400
  // gets a message without the number.
  const IntCase cases[] = {
      {"5", true, 5, ""},
      {"-0", true, 0, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"null", true, 77, ""},
      {"9223372036854775808", false, 0,
       "number 9223372036854775808 out of range for integer field \"x\""},
      {"-9223372036854775809", false, 0,
       "cannot read number -9223372036854776000 into integer field \"x\""},
      {"1.5", false, 0, "cannot read number 1.5 into integer field \"x\""},
      {"1.0", false, 0, "cannot read number 1 into integer field \"x\""},
      {"1e3", false, 0, "cannot read number 1000 into integer field \"x\""},
      {"1e400", false, 0, "number out of range for integer field \"x\""},
      {"\"5\"", false, 0, "cannot read string into integer field \"x\""},
      {"true", false, 0, "cannot read bool into integer field \"x\""},
      {"[5]", false, 0, "cannot read array into integer field \"x\""},
      {"{}", false, 0, "cannot read object into integer field \"x\""},
  };
  for (const auto& c : cases) {
    const Record value = doc(c.json);
    int64_t out = 77;
    const Status st = readInt64(&value, "x", out);
    EXPECT_EQ(st.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.json;
    } else {
      EXPECT_EQ(st.error().message, c.message) << c.json;
      EXPECT_EQ(out, 77) << "a failed read leaves the field: " << c.json;
    }
  }
  int64_t out = 77;
  // A null pointer stands for an absent key: success and no write.
  EXPECT_TRUE(readInt64(nullptr, "x", out));
  EXPECT_EQ(out, 77);
}

TEST(JsonBind, ReadDoubleAcceptsEveryFiniteNumber) {
  const struct {
    std::string json;
    double value;
  } good[] = {{"1", 1.0},      {"-2.5", -2.5},
              {"1e3", 1000.0}, {"18446744073709551615", 1.8446744073709552e19},
              {"1e-400", 0.0}, {"null", 7.0}};
  // UINT64_MAX becomes its nearest double, 1e-400 underflows to 0, and null keeps the preset 7.0.
  for (const auto& c : good) {
    const Record value = doc(c.json);
    double out = 7.0;
    ASSERT_TRUE(readDouble(&value, "dx", out)) << c.json;
    EXPECT_EQ(out, c.value) << c.json;
  }
  const struct {
    std::string json;
    std::string message;
  } bad[] = {{"1e400", "number out of range for number field \"dx\""},
             {"-1e400", "number out of range for number field \"dx\""},
             {"\"1\"", "cannot read string into number field \"dx\""},
             {"false", "cannot read bool into number field \"dx\""}};
  // Only infinities and non-number kinds fail, and a failure leaves 7.0 in place.
  for (const auto& c : bad) {
    const Record value = doc(c.json);
    double out = 7.0;
    const Status st = readDouble(&value, "dx", out);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().message, c.message);
    EXPECT_EQ(out, 7.0);
  }
}

TEST(JsonBind, ReadStringAndBool) {
  std::string s = "keep";
  bool b = true;
  const Record obj = doc(R"({"text":"hi","on":false,"n":null,"num":1})");
  // JSON null and a missing key (find gives nullptr) both succeed and keep "keep".
  EXPECT_TRUE(readString(find(obj, "n"), "text", s));
  EXPECT_TRUE(readString(find(obj, "missing"), "text", s));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(readString(find(obj, "text"), "text", s));
  EXPECT_EQ(s, "hi");
  EXPECT_EQ(readString(find(obj, "num"), "text", s).error().message,
            "cannot read number into string field \"text\"");
  EXPECT_EQ(readString(find(obj, "on"), "text", s).error().message,
            "cannot read bool into string field \"text\"");

  EXPECT_TRUE(readBool(find(obj, "n"), "on", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(readBool(find(obj, "on"), "on", b));
  EXPECT_FALSE(b);
  EXPECT_EQ(readBool(find(obj, "text"), "on", b).error().message,
            "cannot read string into bool field \"on\"");
}

TEST(JsonBind, ReadStringList) {
  std::vector<std::string> keys = {"old"};
  EXPECT_TRUE(readStringList(nullptr, "keys", keys));
  const Record null = doc("null");
  EXPECT_TRUE(readStringList(&null, "keys", keys));
  EXPECT_EQ(keys, std::vector<std::string>{"old"});

  const Record list = doc(R"(["cmd",null,"c"])");
  ASSERT_TRUE(readStringList(&list, "keys", keys));
  // A null element becomes an empty string, and the new list replaces the old one instead of
  // adding to it.
  EXPECT_EQ(keys, (std::vector<std::string>{"cmd", "", "c"}));

  const Record empty = doc("[]");
  ASSERT_TRUE(readStringList(&empty, "keys", keys));
  EXPECT_TRUE(keys.empty());

  keys = {"old"};
  const Record mixed = doc(R"(["cmd",1])");
  // One wrong element fails the whole read. The message calls the list's field a string field, and
  // the old list survives.
  const Status st = readStringList(&mixed, "keys", keys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "cannot read number into string field \"keys\"");
  EXPECT_EQ(keys, std::vector<std::string>{"old"});

  const Record str = doc(R"("cmd")");
  // A lone string is not taken as a one-element list.
  EXPECT_EQ(readStringList(&str, "keys", keys).error().message,
            "cannot read string into string list field \"keys\"");
}

TEST(JsonBind, TypeNameWordsEachKindAndLeavesNullToTheCaller) {
  // Signed, unsigned and floating values all read as "number"; null returns the fallback argument.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "object"},  {"[1]", "array"},     {"\"s\"", "string"},
      {"false", "bool"}, {"-3", "number"},     {"18446744073709551615", "number"},
      {"0.5", "number"}, {"null", "fallback"},
  };
  for (const auto& [text, name] : cases) {
    EXPECT_STREQ(typeName(doc(text), "fallback"), name) << text;
  }
}

}  // namespace
}  // namespace vorlane::json
