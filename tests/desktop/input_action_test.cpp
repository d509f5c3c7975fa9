#include "desktop/input_action.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vorlane::desktop {
namespace {

TEST(InputActionDecoding, ReadsEveryFieldWithoutRegardToCase) {
  auto decoded = decodeInputActions(R"( [
    {"ACTION":"type","X":1.5,"y":-2,"Button":"right","KeyCode":65592,"dy":4294967297,
     "dX":-3,"ms":-5,"text":"h\u00e9","keys":["cmd", null, "K"],"Interval_MS":7,"extra":{}},
    null,
    {"action":"move","action":"click","x":null}
  ] )");
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_EQ(decoded->size(), 3u);
  inputAction first;
  first.Action = "type";
  first.X = 1.5;
  first.Y = -2;
  first.Button = "right";
  first.Keycode = 65592;
  first.DY = 4294967297;
  first.DX = -3;
  first.Ms = -5;
  first.Text = "h\u00e9";
  first.Keys = {"cmd", "", "K"};
  first.IntervalMs = 7;
  EXPECT_EQ((*decoded)[0], first);
  EXPECT_EQ((*decoded)[1], inputAction{});
  inputAction last;
  last.Action = "click";  // the last matching key wins
  EXPECT_EQ((*decoded)[2], last);
}

TEST(InputActionDecoding, NullAndEmptyArrayGiveNoActions) {
  for (const char* body : {"null", " [ ] ", "[]\n"}) {
    auto decoded = decodeInputActions(body);
    ASSERT_TRUE(decoded) << body;
    EXPECT_TRUE(decoded->empty()) << body;
  }
}

TEST(InputActionDecoding, WrongShapesFailTheWholeList) {
  const char* bodies[] = {
      "",                                      // no value
      "[] []",                                 // text after the value
      "[{\"action\":\"move\"}",                // cut short
      "{\"action\":\"move\"}",                 // an object, not an array
      "\"move\"",                              // a string, not an array
      "[{\"action\":\"move\"}, 3]",            // an element that is not an object
      "[{\"action\":7}]",                      // wrong type for a string field
      "[{\"x\":\"1\"}]",                       // wrong type for a number field
      "[{\"keycode\":1.5}]",                   // fraction for an integer field
      "[{\"keycode\":1e2}]",                   // exponent for an integer field
      "[{\"ms\":9223372036854775808}]",        // out of range for int64
      "[{\"x\":1e400}]",                       // out of range for a double
      "[{\"keys\":\"cmd\"}]",                  // a string where a list belongs
      "[{\"keys\":[1]}]",                      // a list of the wrong type
      "[{\"action\":\"scroll\",\"text\":1}]",  // a field the action ignores still counts
  };
  for (const char* body : bodies) {
    auto decoded = decodeInputActions(body);
    EXPECT_FALSE(decoded) << body;
    if (!decoded) {
      EXPECT_FALSE(decoded.error().message.empty()) << body;
    }
  }
}

TEST(InputActionDecoding, ExtremeIntegersAreKept) {
  auto decoded =
      decodeInputActions(R"([{"ms":9223372036854775807,"interval_ms":-9223372036854775808}])");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ((*decoded)[0].Ms, INT64_MAX);
  EXPECT_EQ((*decoded)[0].IntervalMs, INT64_MIN);
}

std::string repeat(std::string_view element, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) (out += i ? "," : "") += element;
  return out;
}

std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Lists longer than those kept are read to their end as closely as short ones: the first
// fault in the text wins, a syntax error (found anywhere) before any badly typed value, then
// the first element that cannot be bound, whether or not it is kept.
TEST(InputActionDecoding, ReportsTheSameFaultWhateverIsKept) {
  const std::string many = repeat("{}", 299);
  const std::string badX = R"(input action 0: cannot read string into number field "x")";
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"([{"x":"a"},)" + many + "]", badX},
      {"[" + many + R"(,{"x":"a"}])",
       R"(input action 299: cannot read string into number field "x")"},
      {"[" + many + R"(,{"x":"a"},)", "unexpected end of JSON input"},
      {"[" + many + R"(,{"x":"a"}] x)", "invalid character 'x' after top-level value"},
      {"[" + many + R"(,{"x":"a"},)" + nestedArrays(600) + "]", "exceeded max depth"},
      {"[" + many + R"(,3,{"x":"a"}])", "cannot read number into input action 299"},
      {R"([{"x":"a"},{"y":])", "invalid character ']' looking for beginning of value"},
      {R"([{"x":"a"},3,{"keys":[1]}])", badX},
      {R"({"a":[1,2,}])", "invalid character '}' looking for beginning of value"},
      {R"({"a":1})", "cannot read object into a list of input actions"},
      {"true", "cannot read bool into a list of input actions"},
      {"1.5", "cannot read number into a list of input actions"},
      {"[[],[]]", "cannot read array into input action 0"},
      // Fields are bound in their own order, each from the last key that names it.
      {R"([{"keycode":"a","x":"b"}])",
       R"(input action 0: cannot read string into number field "x")"},
      {R"([{"X":1,"x":"a"}])", badX},
      {R"([{"\u212aeycode":"a"}])",
       R"(input action 0: cannot read string into integer field "keycode")"},
      {R"([{"keys":["a",2]}])", R"(input action 0: cannot read number into string field "keys")"},
      {R"([{"keys":[[]]}])", R"(input action 0: cannot read array into string field "keys")"},
      {R"([{"keys":{}}])", R"(input action 0: cannot read object into string list field "keys")"},
      {R"([{"button":{"a":1}}])",
       R"(input action 0: cannot read object into string field "button")"},
      {R"([{"ms":1.0}])", R"(input action 0: cannot read number 1 into integer field "ms")"},
      {R"([{"ms":-9223372036854775809}])",
       R"(input action 0: cannot read number -9223372036854776000 into integer field "ms")"},
      {R"([{"ms":18446744073709551615}])",
       R"(input action 0: number 18446744073709551615 out of range for integer field "ms")"},
      {R"([{"x":1e999}])", R"(input action 0: number out of range for number field "x")"},
      {R"([{"a":)" + nestedArrays(511) + "}]", "exceeded max depth"},
      {R"([{"x":)" + nestedArrays(511) + "}]", "exceeded max depth"},
      {R"([{"text":"\u12g4"}])", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"[{\"text\":\"a\x01\"}]", R"(invalid character '\x01' in string literal)"},
      {"[{},]", "invalid character ']' looking for beginning of value"},
      {R"([{"a":1,}])", "invalid character '}' looking for beginning of object key string"},
      {"[nul]", "invalid character ']' in literal null (expecting 'l')"},
      {"[01]", "invalid character '1' after array element"},
      {" \n", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    for (std::size_t keep : {std::size_t{256}, std::size_t{0}, SIZE_MAX}) {
      auto decoded = decodeInputActions(c.body, keep);
      ASSERT_FALSE(decoded) << c.body.substr(0, 80) << " keeping " << keep;
      EXPECT_EQ(decoded.error().message, c.error) << c.body.substr(0, 80) << " keeping " << keep;
    }
  }
}

TEST(InputActionDecoding, KeepsTheFirstActionsAndCountsThemAll) {
  std::string body = "[";
  for (int i = 0; i < 300; ++i) body += (i ? R"(,{"x":)" : R"({"x":)") + std::to_string(i) + "}";
  body += ",null]";
  auto decoded = decodeInputActions(body, 256);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->count, 301u);
  ASSERT_EQ(decoded->actions.size(), 256u);
  EXPECT_EQ(decoded->actions[255].X, 255);
  auto all = decodeInputActions(body);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 301u);
  EXPECT_EQ(all->back(), inputAction{});

  // What a kept action holds does not depend on how many are kept.
  const std::string mixed =
      R"([{"action":"hotkey","keys":["cmd",null],"KEYS":["a","b"],"text":"\ud800\u00e9"},)"
      R"(null,{"extra":[{"x":"a"}],"X":1e-3}])";
  auto whole = decodeInputActions(mixed);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ((*whole)[0].Keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*whole)[0].Text, "\xef\xbf\xbd\xc3\xa9");
  EXPECT_EQ((*whole)[2].X, 1e-3);
  for (std::size_t keep = 0; keep <= 3; ++keep) {
    auto part = decodeInputActions(mixed, keep);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->count, 3u);
    EXPECT_EQ(part->actions, std::vector<inputAction>(
                                 whole->begin(), whole->begin() + std::min<std::size_t>(keep, 3)));
  }
  for (const char* none : {"null", " [ ] "}) {
    auto empty = decodeInputActions(none, 256);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count, 0u);
  }
}

}  // namespace
}  // namespace vorlane::desktop
