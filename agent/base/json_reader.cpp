// The JSON reader: a recursive-descent tokenizer of our own, because nlohmann's parser
// refuses the invalid UTF-8 and lone surrogate escapes that the agent must accept and
// repair, and cannot tell an integer literal from 1.0 once parsed.
#include <charconv>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/float_text.h"
#include "base/json.h"
#include "base/text.h"

namespace vorlane::json {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The conventional rendering of the offending byte in syntax errors: 'x', '\n', '"', '\''.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  text::appendUtf8(utf8, c);
  const std::string q = text::quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The members of an object being read are not yet part of the document: they are released
// (without allocating) on every way out of the read, the document's own guard sees only
// what was already moved into it.
class ReleaseMembers {
 public:
  explicit ReleaseMembers(std::vector<std::pair<std::string, Record>>& members) noexcept
      : members_(members) {}
  ~ReleaseMembers() {
    for (auto& member : members_) release(member.second);
  }
  ReleaseMembers(const ReleaseMembers&) = delete;
  ReleaseMembers& operator=(const ReleaseMembers&) = delete;

 private:
  std::vector<std::pair<std::string, Record>>& members_;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool value(Record& out, int depth);
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  std::size_t pos() const { return pos_; }
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }
  bool truncated() const { return truncated_; }
  const std::string& error() const { return error_; }
  bool invalid(std::string_view context) {
    if (atEnd()) return endOfInput();
    error_ = "invalid character " + quoteChar(peek()) + " " + std::string(context);
    return false;
  }

 private:
  bool endOfInput() {
    truncated_ = true;
    error_ = "unexpected end of JSON input";
    return false;
  }
  bool object(Record& out, int depth);
  bool array(Record& out, int depth);
  bool string(std::string& out);
  bool escape(std::string& out);
  bool hex4(char32_t& out);
  bool number(Record& out);
  bool literal(std::string_view word, Record value, Record& out);

  std::string_view s_;
  std::size_t pos_ = 0;
  bool truncated_ = false;
  std::string error_;
};

bool Reader::value(Record& out, int depth) {
  skipSpace();
  if (atEnd()) return endOfInput();
  switch (peek()) {
    case '{':
      return object(out, depth + 1);
    case '[':
      return array(out, depth + 1);
    case '"': {
      std::string str;
      if (!string(str)) return false;
      out = std::move(str);
      return true;
    }
    case 't':
      return literal("true", true, out);
    case 'f':
      return literal("false", false, out);
    case 'n':
      return literal("null", nullptr, out);
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
      return invalid("looking for beginning of value");
  }
}

bool Reader::object(Record& out, int depth) {
  if (depth > kMaxDepth) {
    error_ = "exceeded max depth";
    return false;
  }
  ++pos_;
  std::vector<std::pair<std::string, Record>> members;
  ReleaseMembers release(members);
  skipSpace();
  if (!atEnd() && peek() == '}') {
    ++pos_;
  } else {
    for (;;) {
      skipSpace();
      if (atEnd() || peek() != '"') return invalid("looking for beginning of object key string");
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (atEnd() || peek() != ':') return invalid("after object key");
      ++pos_;
      // Read in place, so that whatever ends the read finds it among the released members.
      members.emplace_back(std::move(key), Record());
      if (!value(members.back().second, depth)) return false;
      skipSpace();
      if (atEnd()) return endOfInput();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      return invalid("after object key:value pair");
    }
  }
  // A repeated key keeps its last value, placed where it last appeared, so that a
  // lookup scanning in order meets the values in document order.
  std::vector<bool> keep(members.size(), true);
  std::size_t kept = members.size();
  if (members.size() <= 16) {  // typical records: a quadratic scan beats hashing
    for (std::size_t i = 0; i + 1 < members.size(); ++i) {
      for (std::size_t j = i + 1; j < members.size(); ++j) {
        if (members[i].first == members[j].first) {
          keep[i] = false;
          --kept;
          break;
        }
      }
    }
  } else {
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = members.size(); i-- > 0;) {
      if (!seen.insert(members[i].first).second) {
        keep[i] = false;
        --kept;
      }
    }
  }
  out = Record::object();
  auto& container = static_cast<Record::object_t::Container&>(out.get_ref<Record::object_t&>());
  container.reserve(kept);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (keep[i]) container.emplace_back(std::move(members[i].first), std::move(members[i].second));
  }
  return true;
}

bool Reader::array(Record& out, int depth) {
  if (depth > kMaxDepth) {
    error_ = "exceeded max depth";
    return false;
  }
  ++pos_;
  out = Record::array();
  auto& items = out.get_ref<Record::array_t&>();
  skipSpace();
  if (!atEnd() && peek() == ']') {
    ++pos_;
    return true;
  }
  for (;;) {
    items.emplace_back();
    if (!value(items.back(), depth)) return false;
    skipSpace();
    if (atEnd()) return endOfInput();
    if (peek() == ',') {
      ++pos_;
      continue;
    }
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    return invalid("after array element");
  }
}

bool Reader::string(std::string& out) {
  ++pos_;  // opening quote
  for (;;) {
    const std::size_t start = pos_;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++pos_;
    }
    out.append(s_, start, pos_ - start);
    if (atEnd()) return endOfInput();
    const unsigned char c = peek();
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!escape(out)) return false;
    } else if (c < 0x20) {
      return invalid("in string literal");
    } else {
      const text::Rune r = text::decodeRune(s_, pos_);
      if (r.valid) {
        out.append(s_, pos_, r.size);
      } else {
        text::appendUtf8(out, kReplacement);
      }
      pos_ += r.size;
    }
  }
}

bool Reader::hex4(char32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (atEnd()) return endOfInput();
    const unsigned char c = peek();
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return invalid("in \\u hexadecimal character escape");
    }
    out = (out << 4) | static_cast<char32_t>(digit);
    ++pos_;
  }
  return true;
}

bool Reader::escape(std::string& out) {
  ++pos_;  // backslash
  if (atEnd()) return endOfInput();
  const unsigned char c = peek();
  ++pos_;
  switch (c) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      --pos_;
      return invalid("in string escape code");
  }
  char32_t cp;
  if (!hex4(cp)) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
    // Only a complete low-surrogate escape pairs with it; anything else is read on its
    // own by the string loop.
    const std::size_t save = pos_;
    pos_ += 2;
    char32_t low;
    if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
      text::appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
      return true;
    }
    pos_ = save;
    truncated_ = false;
    error_.clear();
  }
  text::appendUtf8(out, cp);  // a lone surrogate becomes U+FFFD here
  return true;
}

bool Reader::number(Record& out) {
  const std::size_t start = pos_;
  const auto digit = [&] { return !atEnd() && peek() >= '0' && peek() <= '9'; };
  const auto digits = [&] {
    while (digit()) ++pos_;
  };
  if (peek() == '-') ++pos_;
  if (!digit()) return invalid("in numeric literal");
  if (peek() == '0') {
    ++pos_;
  } else {
    digits();
  }
  bool integer = true;
  if (!atEnd() && peek() == '.') {
    integer = false;
    ++pos_;
    if (!digit()) return invalid("after decimal point in numeric literal");
    digits();
  }
  if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
    integer = false;
    ++pos_;
    if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
    if (!digit()) return invalid("in exponent of numeric literal");
    digits();
  }
  const std::string_view num = s_.substr(start, pos_ - start);
  const char* first = num.data();
  const char* last = num.data() + num.size();
  if (integer) {
    int64_t i;
    if (std::from_chars(first, last, i).ec == std::errc{}) {
      out = i;
      return true;
    }
    uint64_t u;
    if (num[0] != '-' && std::from_chars(first, last, u).ec == std::errc{}) {
      out = u;
      return true;
    }
  }
  // A valid literal always reads; one beyond the range of a double reads as an infinity
  // (refused where a value is bound) and one too small as zero.
  const std::optional<text::DoubleText> d = text::readDouble(first, last);
  out = d ? d->value : 0.0;
  return true;
}

bool Reader::literal(std::string_view word, Record value, Record& out) {
  for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (atEnd()) return endOfInput();
    if (peek() != static_cast<unsigned char>(word[i])) {
      if (i == 0) return invalid("looking for beginning of value");
      return invalid("in literal " + std::string(word) + " (expecting " +
                     quoteChar(static_cast<unsigned char>(word[i])) + ")");
    }
  }
  out = std::move(value);
  return true;
}

// The partly read document is released by the guard on every way out, an allocation
// failure included; a complete one is moved out first.
Result<Record> parseText(std::string_view text) {
  Reader reader(text);
  Record out;
  ReleaseOnExit guard(out);
  if (!reader.value(out, 0)) return fail(reader.error());
  reader.skipSpace();
  if (!reader.atEnd()) {
    reader.invalid("after top-level value");
    return fail(reader.error());
  }
  return out;
}

Result<Record> parseFirstValue(std::string_view text, std::size_t& consumed) {
  Reader reader(text);
  Record out;
  ReleaseOnExit guard(out);
  reader.skipSpace();
  if (reader.atEnd()) return fail("EOF");
  if (!reader.value(out, 0)) {
    // A stream reader tells an input cut short from a malformed one.
    return fail(reader.truncated() ? "unexpected EOF" : reader.error());
  }
  consumed = reader.pos();
  return out;
}

// Running out of memory is all that can throw here. Its error is made without allocating.
std::unexpected<Error> outOfMemory() noexcept { return fail(std::string(kOutOfMemory)); }

}  // namespace

Result<Record> parse(std::string_view text) {
  try {
    return parseText(text);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<Record> parseFirst(std::string_view text, std::size_t& consumed) {
  try {
    return parseFirstValue(text, consumed);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<Record> parseFirst(std::string_view text) {
  std::size_t consumed = 0;
  return parseFirst(text, consumed);
}

}  // namespace vorlane::json
