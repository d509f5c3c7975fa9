#include "base/float_text.h"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <system_error>

namespace vorlane::text {
namespace {

// Whether `num` (a decimal number that fell outside the range of a double) is too large
// rather than too small in magnitude: the position of its first significant digit, moved
// by the exponent, lies left of the decimal point.
bool overflows(std::string_view num) {
  long exponent = 0;
  const std::size_t e = num.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    const bool negative = i < num.size() && num[i] == '-';
    if (i < num.size() && (num[i] == '-' || num[i] == '+')) ++i;
    for (; i < num.size(); ++i) {
      exponent = std::min(exponent * 10 + (num[i] - '0'), 1000000000L);
    }
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = num.substr(0, e);
  const std::size_t dot = mantissa.find('.');
  const std::size_t intEnd = dot == std::string_view::npos ? mantissa.size() : dot;
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    const char c = mantissa[i];
    if (c < '1' || c > '9') continue;
    const long magnitude =
        i < intEnd ? static_cast<long>(intEnd - i) - 1 : -static_cast<long>(i - intEnd);
    return magnitude + exponent > 0;
  }
  return false;
}

}  // namespace

double outOfRangeDouble(std::string_view num) {
  const double magnitude = overflows(num) ? std::numeric_limits<double>::infinity() : 0.0;
  return !num.empty() && num.front() == '-' ? -magnitude : magnitude;
}

std::optional<DoubleText> readDouble(const char* first, const char* last) {
  double value = 0;
  const fast_float::from_chars_result res = fast_float::from_chars(first, last, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Older releases of fast_float round such numbers to infinity or zero silently; newer
    // ones report the range error and may leave the value alone. Both read the same here.
    value = outOfRangeDouble(std::string_view(first, static_cast<std::size_t>(res.ptr - first)));
  } else if (res.ec != std::errc{}) {
    return std::nullopt;
  }
  return DoubleText{value, res.ptr};
}

}  // namespace vorlane::text
