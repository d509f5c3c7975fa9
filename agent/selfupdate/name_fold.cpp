#include "selfupdate/name_fold.h"

#include <algorithm>
#include <span>

#include "base/text.h"
#include "selfupdate/name_fold_data.h"

namespace vorlane::selfupdate {

namespace {

using unicode::CodePointMapping;

// Hangul syllables decompose by formula (Unicode chapter 3.12).
constexpr char32_t kSyllableBase = 0xAC00;
constexpr char32_t kLeadBase = 0x1100;
constexpr char32_t kVowelBase = 0x1161;
constexpr char32_t kTrailBase = 0x11A7;
constexpr char32_t kVowelCount = 21;
constexpr char32_t kTrailCount = 28;
constexpr char32_t kSyllableCount = 19 * kVowelCount * kTrailCount;

// A byte that is not valid UTF-8 travels as a value above every code point, so it neither
// folds nor decomposes nor meets a character; written back, it is 0xFF and the byte.
constexpr char32_t kRawByte = 0x110000;
constexpr char kRawByteMark = '\xFF';
// Opens the key of a component kept as it is (0xFE, like 0xFF, is never in UTF-8), so it
// never equals the key of a folded one.
constexpr char kUnfoldedMark = '\xFE';

using CodePoints = std::u32string;

const CodePointMapping* lookUp(std::span<const CodePointMapping> table, char32_t cp) {
  auto it = std::lower_bound(table.begin(), table.end(), cp,
                             [](const CodePointMapping& m, char32_t c) { return m.from < c; });
  return it != table.end() && it->from == cp ? &*it : nullptr;
}

void appendMapped(CodePoints& out, const CodePointMapping& m, std::span<const char32_t> targets) {
  out.append(targets.data() + m.offset, m.length);
}

unsigned combiningClass(char32_t cp) {
  const auto ranges = unicode::combiningClasses();
  auto it = std::upper_bound(
      ranges.begin(), ranges.end(), cp,
      [](char32_t c, const unicode::CombiningClassRange& r) { return c < r.first; });
  if (it == ranges.begin()) return 0;
  --it;
  return cp <= it->last ? it->value : 0;
}

// Canonical ordering: within each run of characters of a class other than 0, a stable sort
// by class.
void orderCanonically(CodePoints& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (combiningClass(s[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < s.size() && combiningClass(s[end]) != 0) ++end;
    if (end - i > 1) {
      std::stable_sort(
          s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(end),
          [](char32_t a, char32_t b) { return combiningClass(a) < combiningClass(b); });
    }
    i = end;
  }
}

CodePoints decomposed(const CodePoints& in) {
  CodePoints out;
  out.reserve(in.size());
  for (char32_t cp : in) {
    if (cp >= kSyllableBase && cp < kSyllableBase + kSyllableCount) {
      const char32_t index = cp - kSyllableBase;
      out += kLeadBase + index / (kVowelCount * kTrailCount);
      out += kVowelBase + (index % (kVowelCount * kTrailCount)) / kTrailCount;
      if (index % kTrailCount != 0) out += kTrailBase + index % kTrailCount;
    } else if (const CodePointMapping* m = lookUp(unicode::canonicalDecomposition(), cp)) {
      appendMapped(out, *m, unicode::canonicalDecompositionTargets());
    } else {
      out += cp;
    }
  }
  orderCanonically(out);
  return out;
}

CodePoints caseFolded(const CodePoints& in) {
  CodePoints out;
  out.reserve(in.size());
  for (char32_t cp : in) {
    if (const CodePointMapping* m = lookUp(unicode::caseFolding(), cp)) {
      appendMapped(out, *m, unicode::caseFoldingTargets());
    } else {
      out += cp;
    }
  }
  return out;
}

void appendFoldedComponent(std::string& key, std::string_view name) {
  if (name.size() > kLongestFoldedName) {
    key += kUnfoldedMark;
    key += name;
    return;
  }
  if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) {
    key += text::toLowerAscii(name);  // nothing in ASCII decomposes, and only A-Z fold
    return;
  }
  CodePoints points;
  for (std::size_t pos = 0; pos < name.size();) {
    const text::Rune r = text::decodeRune(name, pos);
    points +=
        r.valid ? r.cp : static_cast<char32_t>(kRawByte + static_cast<unsigned char>(name[pos]));
    pos += r.size;
  }
  // The second decomposition undoes what folding composed (U+1F88 folds to U+1F00 U+03B9),
  // and the first puts marks in order before folding changes their classes (U+0345).
  for (char32_t cp : decomposed(caseFolded(decomposed(points)))) {
    if (cp >= kRawByte) {
      key += kRawByteMark;
      key += static_cast<char>(cp - kRawByte);
    } else {
      text::appendUtf8(key, cp);
    }
  }
}

}  // namespace

std::string foldedName(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    appendFoldedComponent(key, path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    key += '/';
    start = slash + 1;
  }
  return key;
}

}  // namespace vorlane::selfupdate
