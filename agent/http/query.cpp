#include "http/query.h"

#include <utility>

namespace vorlane::agent {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`, handing each decoded byte to `out` in turn. False on a malformed
// escape, or as soon as `out` returns false.
template <class Out>
bool decodeEach(std::string_view s, bool plusAsSpace, Out&& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusAsSpace) {
      c = ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (!out(c)) return false;
  }
  return true;
}

// Whether `encoded` decodes, as a query's text, to exactly `key`.
bool decodesTo(std::string_view encoded, std::string_view key) {
  size_t matched = 0;
  const bool same = decodeEach(encoded, true, [&](char c) {
    if (matched == key.size() || key[matched] != c) return false;
    ++matched;
    return true;
  });
  return same && matched == key.size();
}

bool decodes(std::string_view encoded) {
  return decodeEach(encoded, true, [](char) { return true; });
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  const bool decoded = decodeEach(s, plusAsSpace, [&](char c) {
    out += c;
    return true;
  });
  if (!decoded) return std::nullopt;
  return out;
}

Query Query::parse(std::string_view raw) {
  Query q;
  q.raw_ = raw;
  return q;
}

std::size_t Query::find(std::string_view key, std::size_t from, std::string_view& value) const {
  while (from < raw_.size()) {
    const size_t amp = raw_.find('&', from);
    const size_t end = amp == std::string::npos ? raw_.size() : amp;
    const std::string_view pair = std::string_view(raw_).substr(from, end - from);
    from = amp == std::string::npos ? raw_.size() : amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A pair whose key or value does not decode is no pair at all.
    if (decodesTo(pair.substr(0, eq), key) && decodes(value)) return from;
  }
  return std::string_view::npos;
}

bool Query::has(std::string_view key) const {
  std::string_view value;
  return find(key, 0, value) != std::string_view::npos;
}

std::optional<std::string> Query::first(std::string_view key) const {
  std::string_view value;
  if (find(key, 0, value) == std::string_view::npos) return std::nullopt;
  return percentDecode(value, true);
}

std::vector<std::string> Query::all(std::string_view key) const {
  std::vector<std::string> values;
  forEach(key, [&](std::string value) {
    values.push_back(std::move(value));
    return true;
  });
  return values;
}

}  // namespace vorlane::agent
