// The JSON tokenizer, our own because nlohmann's parser refuses the invalid UTF-8 and lone
// surrogate escapes that the agent must accept and repair, and cannot tell an integer
// literal from 1.0 once parsed.
#include "base/json_scanner.h"

#include <charconv>
#include <optional>
#include <utility>

#include "base/float_text.h"
#include "base/text.h"

namespace vorlane::json {
namespace {

// What each invalid UTF-8 byte sequence becomes in a decoded string.
constexpr char32_t kReplacement = 0xFFFD;

// The conventional rendering of the offending byte in syntax errors: 'x', '\n', '"', '\''.
std::string quoteChar(unsigned char c) {
  // The two quote characters are written out here. Any other byte is quoted by text::quote, its
  // first and last characters dropped, and the rest wrapped in single quotes.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  text::appendUtf8(utf8, c);
  const std::string q = text::quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// A null `out` means the caller only checks the text, so nothing is built.
void appendRune(std::string* out, char32_t cp) {
  if (out) text::appendUtf8(*out, cp);
}

}  // namespace

// Only the four JSON white-space bytes are passed over; anything else, a form feed included, stops
// the scan.
void Scanner::skipSpace() {
  while (pos_ < s_.size() &&
         (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
    ++pos_;
  }
}

// Consumes nothing but white space. The byte is returned as an unsigned value, so kEnd (-1) never
// collides with a real byte.
int Scanner::next() {
  skipSpace();
  return atEnd() ? kEnd : peek();
}

// At the end of the text this reports truncation instead, so callers need not check atEnd() before
// failing.
bool Scanner::invalid(std::string_view context) {
  if (atEnd()) return endOfInput();
  error_ = "invalid character " + quoteChar(peek()) + " " + std::string(context);
  return false;
}

bool Scanner::endOfInput() {
  truncated_ = true;
  error_ = "unexpected end of JSON input";
  return false;
}

bool Scanner::scalar(Record& out) { return scalarOrSkip(&out); }

// Dispatches on the first byte. In skip mode (`out` null) a string is checked without being built.
bool Scanner::scalarOrSkip(Record* out) {
  skipSpace();
  if (atEnd()) return endOfInput();
  switch (peek()) {
    case '"': {
      if (!out) return string(nullptr);
      std::string str;
      if (!string(&str)) return false;
      *out = std::move(str);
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

// Recursion is bounded because begin() refuses to nest deeper than kMaxDepth.
bool Scanner::skip() {
  bool more = false;
  switch (next()) {
    case '[':
      if (!beginArray(more)) return false;
      while (more) {
        if (!skip() || !nextElement(more)) return false;
      }
      return true;
    case '{':
      if (!beginObject(more)) return false;
      while (more) {
        if (!memberKey(nullptr) || !skip() || !nextMember(more)) return false;
      }
      return true;
    default:
      return scalarOrSkip(nullptr);
  }
}

// Enters the container that `open` starts, its depth checked first, and says whether it
// holds anything before `close`.
bool Scanner::begin(char open, char close, bool& more) {
  // The depth is checked before the opening byte is consumed, so a refused container leaves depth_
  // unchanged.
  if (next() != open) return invalid("looking for beginning of value");
  if (depth_ >= kMaxDepth) {
    error_ = "exceeded max depth";
    return false;
  }
  ++depth_;
  ++pos_;
  skipSpace();
  // At the end of the text `more` is true, so the caller's next read reports the truncation.
  more = atEnd() || peek() != close;
  if (!more) leave();
  return true;
}

// After an element or member: a comma goes on, `close` leaves the container.
bool Scanner::following(char close, std::string_view context, bool& more) {
  // For example, "[1 2]" fails here with "invalid character '2' after array element".
  skipSpace();
  if (atEnd()) return endOfInput();
  more = peek() != close;
  if (!more) {
    leave();
  } else if (peek() == ',') {
    ++pos_;
  } else {
    return invalid(context);
  }
  return true;
}

// Consumes the closing byte and undoes the ++depth_ made in begin().
void Scanner::leave() {
  ++pos_;
  --depth_;
}

bool Scanner::beginArray(bool& more) { return begin('[', ']', more); }

bool Scanner::nextElement(bool& more) { return following(']', "after array element", more); }

bool Scanner::beginObject(bool& more) { return begin('{', '}', more); }

// string() appends, so a reused key buffer is cleared first.
bool Scanner::key(std::string& out) {
  out.clear();
  return memberKey(&out);
}

bool Scanner::memberKey(std::string* out) {
  skipSpace();
  if (atEnd() || peek() != '"') return invalid("looking for beginning of object key string");
  if (!string(out)) return false;
  skipSpace();
  if (atEnd() || peek() != ':') return invalid("after object key");
  ++pos_;
  return true;
}

bool Scanner::nextMember(bool& more) { return following('}', "after object key:value pair", more); }

bool Scanner::end() {
  skipSpace();
  return atEnd() || invalid("after top-level value");
}

// Expects pos_ on the opening quote, as memberKey() and scalarOrSkip() have checked. Plain ASCII
// runs are copied in one append each, and the loop stops only at a quote, a backslash, a control
// byte or a non-ASCII byte.
bool Scanner::string(std::string* out) {
  ++pos_;  // opening quote
  for (;;) {
    const std::size_t start = pos_;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++pos_;
    }
    if (out) out->append(s_, start, pos_ - start);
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
      // The scanner advances by the size decodeRune reports, whether or not the rune is valid, and
      // an invalid one is written as U+FFFD.
      const text::Rune r = text::decodeRune(s_, pos_);
      if (!r.valid) {
        appendRune(out, kReplacement);
      } else if (out) {
        out->append(s_, pos_, r.size);
      }
      pos_ += r.size;
    }
  }
}

// Accumulates four bits per digit: "00e9" gives 0xE9. Upper- and lowercase digits are both
// accepted.
bool Scanner::hex4(char32_t& out) {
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

// The escape byte is consumed before the switch. The default case steps back so the error message
// names that byte.
bool Scanner::escape(std::string* out) {
  ++pos_;  // backslash
  if (atEnd()) return endOfInput();
  const unsigned char c = peek();
  ++pos_;
  char simple;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      simple = static_cast<char>(c);
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      return unicodeEscape(out);
    default:
      --pos_;
      return invalid("in string escape code");
  }
  if (out) *out += simple;
  return true;
}

bool Scanner::unicodeEscape(std::string* out) {
  char32_t cp;
  if (!hex4(cp)) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
    // Only a complete low-surrogate escape pairs with it; anything else is read on its
    // own by the string loop.
    const std::size_t save = pos_;
    pos_ += 2;
    char32_t low;
    if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
      appendRune(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
      return true;
    }
    // A second escape that is not a valid low surrogate is rewound. Any error or truncation flag
    // that hex4 set while reading it is cleared. The string loop then reads that escape on its own
    // and reports any real fault there.
    pos_ = save;
    truncated_ = false;
    error_.clear();
  }
  appendRune(out, cp);  // a lone surrogate becomes U+FFFD here
  return true;
}

// Follows JSON's number grammar: an optional minus, then a single 0 or a run of digits, then an
// optional fraction and exponent. In "01" the number ends after the 0, and the following step
// rejects the 1.
bool Scanner::number(Record* out) {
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
  if (!out) return true;
  const std::string_view num = s_.substr(start, pos_ - start);
  const char* first = num.data();
  const char* last = num.data() + num.size();
  // int64 is tried first. A positive literal too large for it, such as 18446744073709551615, is
  // read as uint64. A negative literal that fits neither falls through to a double.
  if (integer) {
    int64_t i;
    if (std::from_chars(first, last, i).ec == std::errc{}) {
      *out = i;
      return true;
    }
    uint64_t u;
    if (num[0] != '-' && std::from_chars(first, last, u).ec == std::errc{}) {
      *out = u;
      return true;
    }
  }
  // A valid literal always reads; one beyond the range of a double reads as an infinity
  // (refused where a value is bound) and one too small as zero.
  const std::optional<text::DoubleText> d = text::readDouble(first, last);
  *out = d ? d->value : 0.0;
  return true;
}

// Compares one byte at a time. "nul" at the end of the text reports truncation, while "nulx" gives
// "in literal null (expecting 'l')".
bool Scanner::literal(std::string_view word, Record value, Record* out) {
  for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (atEnd()) return endOfInput();
    if (peek() != static_cast<unsigned char>(word[i])) {
      if (i == 0) return invalid("looking for beginning of value");
      return invalid("in literal " + std::string(word) + " (expecting " +
                     quoteChar(static_cast<unsigned char>(word[i])) + ")");
    }
  }
  if (out) *out = std::move(value);
  return true;
}

}  // namespace vorlane::json
