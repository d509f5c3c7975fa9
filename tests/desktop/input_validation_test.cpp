#include "desktop/input_validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vorlane::desktop {
namespace {

inputAction act(std::string name) {
  inputAction a;
  a.Action = std::move(name);
  return a;
}
inputAction at(std::string name, double x, double y) {
  inputAction a = act(std::move(name));
  a.X = x;
  a.Y = y;
  return a;
}
inputAction wait(int64_t ms) {
  inputAction a = act("wait");
  a.Ms = ms;
  return a;
}
inputAction type(std::string text, int64_t interval = 0) {
  inputAction a = act("type");
  a.Text = std::move(text);
  a.IntervalMs = interval;
  return a;
}
inputAction hotkey(std::size_t keys, int64_t interval = 0) {
  inputAction a = act("hotkey");
  a.Keys.assign(keys, "a");
  a.IntervalMs = interval;
  return a;
}
inputAction key(std::string name, int64_t code) {
  inputAction a = act(std::move(name));
  a.Keycode = code;
  return a;
}
inputAction scroll(int64_t dy, int64_t dx) {
  inputAction a = act("scroll");
  a.DY = dy;
  a.DX = dx;
  return a;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const char* const kAggregate = "input actions exceed the 30000 ms aggregate delay limit";

struct Case {
  const char* what;
  std::vector<inputAction> actions;
  const char* error;  // nullptr: the list passes
};

TEST(InputValidation, LimitsAndMessages) {
  const std::string smile = "\U0001F600";  // 2 UTF-16 code units
  const Case cases[] = {
      {"empty list", {}, nullptr},
      // Coordinates.
      {"x at the limit", {at("move", 1e7, -1e7)}, nullptr},
      {"x past the limit", {at("down", 10000000.5, 0)}, "action 0 has invalid coordinates"},
      {"y past the limit", {at("up", 0, -10000001)}, "action 0 has invalid coordinates"},
      {"NaN", {at("click", kNaN, 0)}, "action 0 has invalid coordinates"},
      {"infinity", {at("move", 0, -kInf)}, "action 0 has invalid coordinates"},
      {"button not examined",
       {[] {
         auto a = at("click", 1, 1);
         a.Button = "side";
         return a;
       }()},
       nullptr},
      // Keycodes.
      {"keycode 0", {key("key_down", 0)}, nullptr},
      {"keycode 65535", {key("key_up", 65535)}, nullptr},
      {"keycode 65536", {key("key_down", 65536)}, "action 0 has invalid keycode"},
      {"keycode -1", {key("key_up", -1)}, "action 0 has invalid keycode"},
      // Text length in UTF-16 code units.
      {"4096 units", {type(repeat("a", 4096), 1)}, nullptr},
      {"4097 units", {type(repeat("a", 4097), 1)}, "action 0 text exceeds 4096 UTF-16 code units"},
      {"emoji counts 2", {type(repeat(smile, 2048), 1)}, nullptr},
      {"emoji counts 2, one past",
       {type(repeat(smile, 2048) + "a", 1)},
       "action 0 text exceeds 4096 UTF-16 code units"},
      {"e-acute counts 1", {type(repeat("\u00e9", 4096), 1)}, nullptr},
      {"invalid byte counts 1", {type(repeat("a", 4095) + "\xff", 1)}, nullptr},
      {"invalid byte counts 1, one past",
       {type(repeat("a", 4096) + "\xff", 1)},
       "action 0 text exceeds 4096 UTF-16 code units"},
      {"text checked before interval",
       {type(repeat("a", 4097), 1001)},
       "action 0 text exceeds 4096 UTF-16 code units"},
      // Intervals.
      {"interval 1000", {type("a", 1000)}, nullptr},
      {"interval 1001", {type("a", 1001)}, "action 0 interval_ms exceeds 1000"},
      {"negative interval takes the default", {type(repeat("a", 2500), -3)}, nullptr},
      {"hotkey interval 1000", {hotkey(1, 1000)}, nullptr},
      {"hotkey interval 1001", {hotkey(1, 1001)}, "action 0 interval_ms exceeds 1000"},
      // Hotkey key count.
      {"16 keys", {hotkey(16)}, nullptr},
      {"17 keys", {hotkey(17)}, "action 0 hotkey requires between 1 and 16 keys"},
      {"no keys", {hotkey(0, 5000)}, "action 0 hotkey requires between 1 and 16 keys"},
      {"unknown key names pass",
       {[] {
         auto a = act("hotkey");
         a.Keys = {"plus", ""};
         return a;
       }()},
       nullptr},
      // Waits.
      {"wait 30000", {wait(30000)}, nullptr},
      {"wait 30001", {wait(30001)}, "action 0 wait exceeds 30000 ms"},
      {"scroll is free", {wait(30000), scroll(INT64_MAX, INT64_MIN)}, nullptr},
      // Aggregate delay.
      {"click after a full wait", {wait(30000), at("click", 0, 0)}, kAggregate},
      {"move after a full wait is free", {wait(30000), at("move", 0, 0)}, nullptr},
      {"wait 0 counts 100", {wait(29900), wait(0)}, nullptr},
      {"wait 0 counts 100, one past", {wait(29901), wait(0)}, kAggregate},
      {"negative wait counts 100", {wait(29901), wait(-5)}, kAggregate},
      {"2500 units at 12 ms", {type(repeat("a", 2500))}, nullptr},
      {"2501 units at 12 ms", {type(repeat("a", 2501))}, kAggregate},
      {"emoji counts 2 in the estimate", {type(repeat(smile, 1250))}, nullptr},
      {"emoji counts 2 in the estimate, one past", {type(repeat(smile, 1250) + "a")}, kAggregate},
      {"16 keys at 80 ms", {hotkey(16), wait(30000 - 2560)}, nullptr},
      {"16 keys at 80 ms, one past", {hotkey(16), wait(30000 - 2560 + 1)}, kAggregate},
      // Names.
      {"capitalised name", {act("Move")}, "action 0 has unknown action \"Move\""},
      {"empty name", {act("")}, "action 0 has unknown action \"\""},
      {"name is quoted", {act("a\"b\n")}, "action 0 has unknown action \"a\\\"b\\n\""},
      // Order: the index is the failing action's, and only the first failure counts.
      {"index",
       {scroll(0, 0), key("key_down", 1), act("jump")},
       "action 2 has unknown action \"jump\""},
      {"first failure only",
       {wait(30001), act("jump"), key("key_up", -1)},
       "action 0 wait exceeds 30000 ms"},
      {"aggregate before a later bad action", {wait(30000), wait(1), act("jump")}, kAggregate},
      {"own check before the aggregate",
       {wait(30000), wait(30001)},
       "action 1 wait exceeds 30000 ms"},
  };
  for (const Case& c : cases) {
    Status status = validateInputActions(c.actions);
    if (c.error == nullptr) {
      EXPECT_TRUE(status) << c.what << ": " << status.error().message;
    } else {
      ASSERT_FALSE(status) << c.what;
      EXPECT_EQ(status.error().message, c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace vorlane::desktop
