// The compact JSON writer. nlohmann's dump() cannot be used: it neither escapes
// <, > and & nor prints doubles the ECMAScript way, and it throws on invalid UTF-8.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>

#include "base/json.h"
#include "base/text.h"

namespace vorlane::json {
namespace {

// Splits the shortest round-trip form of |value| (finite, non-zero) into its significant
// digits and the decimal exponent n such that value = 0.d1d2... * 10^n.
void shortestDigits(double value, std::string& digits, int& n) {
  // to_chars with a format but no precision gives the shortest round-trip form. For example,
  // 123.45 gives "1.2345e+02": the digits are "12345" and n is 2 + 1 = 3. Trailing zeros are
  // dropped, so 1e21 yields "1" with n = 22.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  n = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
}

}  // namespace

// With k digits and exponent n, the four branches below choose between plain, fractional and
// exponent notation. Non-finite values fail.
Status appendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    return fail("json: unsupported value: " +
                std::string(std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf")));
  }
  if (value == 0) {  // -0 prints as 0, as ECMAScript does
    out += '0';
    return {};
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  std::string digits;
  int n = 0;
  shortestDigits(value, digits, n);
  const int k = static_cast<int>(digits.size());
  // Integral values up to 21 digits are padded with zeros: 1500 has digits "15" and n = 4, so it
  // prints "1500".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return {};
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Copy runs of bytes that need no escape in one append.
    std::size_t run = pos;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        break;
      }
      ++run;
    }
    out.append(s, pos, run - pos);
    pos = run;
    if (pos >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c >= 0x80) {
      const text::Rune r = text::decodeRune(s, pos);
      if (!r.valid) {
        out += "\\ufffd";
      } else if (r.cp == 0x2028 || r.cp == 0x2029) {
        out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s, pos, r.size);
      }
      pos += r.size;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (const char* escape = text::controlEscape(c)) {
      out += escape;
    } else {
      out += "\\u00";
      text::appendHex(out, c, 2);
    }
    ++pos;
  }
  out += '"';
}

namespace {

// Recurses into arrays and objects. The first failing value stops the walk and returns its error,
// leaving `out` partly written.
template <class Json>
Status appendValue(std::string& out, const Json& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
      out += "null";
      return {};
    case value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return {};
    case value_t::number_integer:
      out += std::to_string(value.template get<int64_t>());
      return {};
    case value_t::number_unsigned:
      out += std::to_string(value.template get<uint64_t>());
      return {};
    case value_t::number_float:
      return appendNumber(out, value.template get<double>());
    case value_t::string:
      appendString(out, value.template get_ref<const std::string&>());
      return {};
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        if (auto st = appendValue(out, item); !st) return st;
      }
      out += ']';
      return {};
    }
    case value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        if (auto st = appendValue(out, item); !st) return st;
      }
      out += '}';
      return {};
    }
    // The remaining value types, such as binary, have no JSON text and are refused.
    default:
      return fail("json: unsupported value type " + std::string(value.type_name()));
  }
}

// The text is built in a local string and returned only on success, so a partial encoding never
// escapes.
template <class Json>
Result<std::string> encodeValue(const Json& value) {
  try {
    std::string out;
    if (auto st = appendValue(out, value); !st) return std::unexpected(st.error());
    return out;
  } catch (const std::bad_alloc&) {
    return fail(std::string(kOutOfMemory));  // fits the string itself: nothing to allocate
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

}  // namespace

Result<std::string> encode(const Object& value) { return encodeValue(value); }
Result<std::string> encode(const Record& value) { return encodeValue(value); }

}  // namespace vorlane::json
