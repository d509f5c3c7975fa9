#include "desktop/input_action.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vorlane::desktop
