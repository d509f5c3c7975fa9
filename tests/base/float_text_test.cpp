#include <cmath>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

#include "base/float_text.h"

namespace vorlane::text {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The rounding cases sit on the edges where a reader that is merely close goes wrong: the
// halfway point above the largest double, the halfway point below the smallest subnormal,
// and a tie between two neighbours (to even).
TEST(ReadDouble, RoundsToNearestAndSaturatesOutOfRange) {
  const struct {
    std::string_view text;
    double value;
    std::size_t used;
  } cases[] = {
      {"150", 150, 3},
      {"-.5e1", -5, 5},
      {"1.5e", 1.5, 3},  // an exponent without digits is not part of the number
      {"0x10", 0, 1},    // no hexadecimal
      {"9007199254740993", 9007199254740992, 16},
      {"1.7976931348623158e308", std::numeric_limits<double>::max(), 22},
      {"1.7976931348623159e308", kInf, 22},
      {"-1e400", -kInf, 6},
      {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min(), 23},
      {"2.4703282292062327e-324", 0, 23},
      {"1e-99999999999999999999", 0, 23},
      {"Infinity", kInf, 8},
  };
  for (const auto& c : cases) {
    const auto d = readDouble(c.text.data(), c.text.data() + c.text.size());
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->value, c.value) << c.text;
    EXPECT_EQ(d->end, c.text.data() + c.used) << c.text;
  }
  const std::string_view negativeTiny = "-1e-400";
  const auto zero = readDouble(negativeTiny.data(), negativeTiny.data() + negativeTiny.size());
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->value, 0);
  EXPECT_TRUE(std::signbit(zero->value));
}

// Newer fast_float releases report a range error and leave the value to the caller; the
// rule then decides between infinity and zero from the digits and the exponent alone.
TEST(ReadDouble, OutOfRangeNumbersSaturateByTheirMagnitude) {
  const struct {
    std::string_view text;
    double value;
  } cases[] = {
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"0.0000e400", 0},  // no significant digit: zero, however large the exponent
      {"123456789e-400", 0},
      {"0.000123e313", kInf},  // the first significant digit decides, not the first digit
      {"98765.4321e-330", 0},  // five digits left of the point do not lift it into range
      {"10e308", kInf},        // 1e309
      {"0.1e-323", 0},         // 1e-324
      {"1E+400", kInf},
      {"1e99999999999999999999", kInf},  // an exponent too long for any integer
  };
  for (const auto& c : cases) {
    const double v = outOfRangeDouble(c.text);
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(std::signbit(v), std::signbit(c.value)) << c.text;
  }
}

TEST(ReadDouble, NothingWhereNoNumberStarts) {
  for (std::string_view text : {"", "-", "+1", "e5", " 1", "."}) {
    EXPECT_FALSE(readDouble(text.data(), text.data() + text.size())) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace vorlane::text
