// Binding parsed values to record fields with strict types: the reader keeps integer
// literals apart from other numbers so that 1.0 or 1e3 can be refused for an integer.
#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/text.h"

namespace vorlane::json {
namespace {

// Simple case folding onto one representative: ASCII upper case, plus the non-ASCII
// characters whose simple case mapping lands in ASCII (long s, dotted and dotless i,
// Kelvin sign), which matters because field names are ASCII.
char32_t fold(char32_t cp) {
  if (cp >= 'a' && cp <= 'z') return cp - 'a' + 'A';
  switch (cp) {
    case 0x017F:
      return 'S';
    case 0x0130:
    case 0x0131:
      return 'I';
    case 0x212A:
      return 'K';
    default:
      return cp;
  }
}

// Null is worded "value" here, though every read helper returns early for null before reaching
// this.
std::unexpected<Error> wrongType(const Record& value, const char* kind, std::string_view field) {
  return fail(std::string("cannot read ") + typeName(value, "value") + " into " + kind + " field " +
              text::quote(field));
}

// A missing member and JSON null count alike: the helpers then succeed and leave `out` as the
// caller set it.
bool absent(const Record* value) { return value == nullptr || value->is_null(); }

}  // namespace

// Decodes one rune at a time from each side and compares the folded code points, so byte lengths
// may differ: the Kelvin sign takes three bytes and 'k' one, yet "Kelvin" written with either
// matches. Each index moves by its own rune's size, and a match needs both texts to end together,
// so "id" does not match "idx".
bool keyMatches(std::string_view key, std::string_view name) {
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    const text::Rune rk = text::decodeRune(key, i);
    const text::Rune rn = text::decodeRune(name, j);
    if (fold(rk.cp) != fold(rn.cp)) return false;
    i += rk.size;
    j += rn.size;
  }
  return i == key.size() && j == name.size();
}

// Scans every member without stopping, so with duplicate keys, which the reader keeps in document
// order, the last one wins: {"id":1,"ID":2} gives 2 for "id".
const Record* find(const Record& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Record* match = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (keyMatches(it.key(), name)) match = &it.value();
  }
  return match;
}

Status readInt64(const Record* value, std::string_view field, int64_t& out) {
  if (absent(value)) return {};
  switch (value->type()) {
    case Record::value_t::number_integer:
      out = value->get<int64_t>();
      return {};
    // A literal above the int64 range was stored unsigned by the reader; 9223372036854775808 fails
    // here instead of wrapping.
    case Record::value_t::number_unsigned: {
      const auto u = value->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail("number " + std::to_string(u) + " out of range for integer field " +
                    text::quote(field));
      }
      out = static_cast<int64_t>(u);
      return {};
    }
    // A double is refused even when whole, so 1.0 and 1e3 fail. appendNumber fails only for NaN or
    // infinity, which is what a literal too large for a double reads as, hence the range message.
    case Record::value_t::number_float: {
      const double d = value->get<double>();
      std::string shown;
      if (!appendNumber(shown, d)) {
        return fail("number out of range for integer field " + text::quote(field));
      }
      return fail("cannot read number " + shown + " into integer field " + text::quote(field));
    }
    default:
      return wrongType(*value, "integer", field);
  }
}

Status readDouble(const Record* value, std::string_view field, double& out) {
  if (absent(value)) return {};
  if (!value->is_number()) return wrongType(*value, "number", field);
  const double d = value->get<double>();
  // A too-large literal read as infinity fails here, not as a number.
  if (!std::isfinite(d)) return fail("number out of range for number field " + text::quote(field));
  out = d;
  return {};
}

Status readString(const Record* value, std::string_view field, std::string& out) {
  if (absent(value)) return {};
  if (!value->is_string()) return wrongType(*value, "string", field);
  out = value->get_ref<const std::string&>();
  return {};
}

Status readBool(const Record* value, std::string_view field, bool& out) {
  if (absent(value)) return {};
  if (!value->is_boolean()) return wrongType(*value, "bool", field);
  out = value->get<bool>();
  return {};
}

const char* typeName(const Record& value, const char* other) {
  switch (value.type()) {
    case Record::value_t::object:
      return "object";
    case Record::value_t::array:
      return "array";
    case Record::value_t::string:
      return "string";
    case Record::value_t::boolean:
      return "bool";
    case Record::value_t::number_integer:
    case Record::value_t::number_unsigned:
    case Record::value_t::number_float:
      return "number";
    default:
      return other;
  }
}

// Elements go into a local list, so `out` is replaced only when every element reads; any failure
// leaves it untouched.
Status readStringList(const Record* value, std::string_view field, std::vector<std::string>& out) {
  if (absent(value)) return {};
  if (!value->is_array()) return wrongType(*value, "string list", field);
  std::vector<std::string> list;
  list.reserve(value->size());
  for (const Record& item : *value) {
    std::string element;  // null leaves the element empty
    // A non-string element fails under the list's own field name, e.g. cannot read number into
    // string field "tags".
    if (auto st = readString(&item, field, element); !st) return st;
    list.push_back(std::move(element));
  }
  out = std::move(list);
  return {};
}

}  // namespace vorlane::json
