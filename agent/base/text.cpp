#include "base/text.h"

namespace vorlane::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kHex[] = "0123456789abcdef";

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Calls visit(rune, pos) for each character of s, pos being its byte offset.
template <class Visit>
void forEachRune(std::string_view s, Visit visit) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Rune r = decodeRune(s, pos);
    visit(r, pos);
    pos += r.size;
  }
}

// The bytes the JSON writer (json_writer.cpp) gives one character: a message is shown in
// answers and records as a JSON string, where "<" becomes six bytes and an invalid byte
// becomes "\ufffd". Never less than the character's own size, so a bound on this is a
// bound on the raw text too.
std::size_t jsonSize(const Rune& r) {
  if (!r.valid) return 6;
  if (r.cp == '"' || r.cp == '\\') return 2;
  if (r.cp == '<' || r.cp == '>' || r.cp == '&' || r.cp == 0x2028 || r.cp == 0x2029) return 6;
  if (r.cp < 0x20) return controlEscape(r.cp) != nullptr ? 2 : 6;
  return r.size;
}

std::size_t jsonSize(std::string_view s) {
  std::size_t size = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const Rune r = decodeRune(s, pos);
    size += jsonSize(r);
    pos += r.size;
  }
  return size;
}

// The length of the longest prefix of `s` that ends on a character boundary (an invalid
// byte counts as a character of its own) and takes at most `limit` bytes once written as
// a JSON string.
std::size_t shownLength(std::string_view s, std::size_t limit) {
  std::size_t pos = 0;
  std::size_t spent = 0;
  while (pos < s.size()) {
    const Rune r = decodeRune(s, pos);
    spent += jsonSize(r);
    if (spent > limit) break;
    pos += r.size;
  }
  return pos;
}

void appendCutMarker(std::string& out, std::size_t size) {
  out += "... (cut from ";
  out += std::to_string(size);
  out += " bytes)";
}

}  // namespace

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

const char* controlEscape(char32_t c) {
  switch (c) {
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

Rune decodeRune(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t avail = s.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  const Rune invalid{kReplacement, 1, false};
  // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t size = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  if (avail < size) return invalid;
  const unsigned char b1 = byte(1);
  if (b1 < lo || b1 > hi) return invalid;
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    if (!isContinuation(byte(i))) return invalid;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return {cp, size, true};
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  std::size_t begin = s.size(), end = 0;
  forEachRune(s, [&](const Rune& r, std::size_t pos) {
    if (!(r.valid && isSpace(r.cp))) {
      if (begin == s.size()) begin = pos;
      end = pos + r.size;
    }
  });
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

namespace {

// What quote() writes for the character `r` at `pos` of `s`.
void appendQuoted(std::string& out, std::string_view s, const Rune& r, std::size_t pos) {
  if (!r.valid) {
    out += "\\x";
    appendHex(out, static_cast<unsigned char>(s[pos]), 2);
  } else if (r.cp == '"' || r.cp == '\\') {
    out += '\\';
    out += static_cast<char>(r.cp);
  } else if (isPrintable(r.cp)) {
    out.append(s.substr(pos, r.size));
  } else if (const char* escape = controlEscape(r.cp)) {
    out += escape;
  } else if (r.cp == '\a') {
    out += "\\a";
  } else if (r.cp == '\v') {
    out += "\\v";
  } else if (r.cp < ' ' || r.cp == 0x7F) {
    out += "\\x";
    appendHex(out, r.cp, 2);
  } else if (r.cp < 0x10000) {
    out += "\\u";
    appendHex(out, r.cp, 4);
  } else {
    out += "\\U";
    appendHex(out, r.cp, 8);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out += '"';
  std::string piece;
  std::size_t spent = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Rune r = decodeRune(s, pos);
    piece.clear();
    appendQuoted(piece, s, r, pos);
    // The bound holds for the quoted text as the JSON writer then writes it.
    spent += jsonSize(piece);
    if (spent > kShownBytes) break;
    out += piece;
    pos += r.size;
  }
  out += '"';
  if (pos < s.size()) appendCutMarker(out, s.size());
  return out;
}

std::string clip(std::string_view s, std::size_t limit) {
  const std::size_t shown = shownLength(s, limit);
  std::string out(s.substr(0, shown));
  if (shown < s.size()) appendCutMarker(out, s.size());
  return out;
}

std::vector<char32_t> decodeUtf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  forEachRune(s, [&](const Rune& r, std::size_t) { out.push_back(r.cp); });
  return out;
}

std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEachRune(s, [&](const Rune& r, std::size_t pos) {
    if (r.valid) {
      out.append(s.substr(pos, r.size));
    } else {
      appendUtf8(out, kReplacement);
    }
  });
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Rune r = decodeRune(s, pos);
    if (!r.valid) return false;
    pos += r.size;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t utf16Length(std::string_view s) {
  std::size_t units = 0;
  forEachRune(s, [&](const Rune& r, std::size_t) { units += r.cp >= 0x10000 ? 2 : 1; });
  return units;
}

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  forEachRune(s, [&](const Rune& r, std::size_t) {
    if (r.cp >= 0x10000) {
      const char32_t v = r.cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(r.cp);
    }
  });
  return out;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vorlane::text
