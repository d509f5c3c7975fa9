/*
 * Orders version strings by cutting them into numeric pieces and comparing the resulting tuples,
 * with non-numeric, empty or overflowing pieces valued -1.
 */
#include "selfupdate/version.h"

#include <algorithm>
#include <limits>

namespace vorlane::selfupdate {

namespace {

// A piece of ASCII digits that fits int64 gives its value; anything else -1.
int64_t pieceValue(std::string_view piece) {
  if (piece.empty()) return -1;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return -1;
    int digit = c - '0';
    // Overflow check before the multiply: value * 10 + digit fits only while value ≤ (max − digit)
    // / 10, so "9223372036854775808" gives -1.
    if (value > (kMax - digit) / 10) return -1;
    value = value * 10 + digit;
  }
  return value;
}

bool isSeparator(char c) { return c == '.' || c == '-' || c == '+'; }

}  // namespace

VersionTuple versionTuple(std::string_view v) {
  VersionTuple tuple;
  std::size_t start = 0;
  // Running to i == size flushes the last piece; a trailing separator adds an empty piece, so "1."
  // gives {1, -1}.
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || isSeparator(v[i])) {
      tuple.push_back(pieceValue(v.substr(start, i - start)));
      start = i + 1;
    }
  }
  return tuple;
}

int compareTuples(const VersionTuple& a, const VersionTuple& b) {
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A missing element counts as -1, so {1,2,0} is newer than {1,2}, while {1,2,3,-1} from
    // "1.2.3-beta" equals {1,2,3}.
    int64_t x = i < a.size() ? a[i] : -1;
    int64_t y = i < b.size() ? b[i] : -1;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

bool IsNewerVersion(std::string_view candidate, std::string_view current) {
  return compareTuples(versionTuple(candidate), versionTuple(current)) == 1;
}

bool VersionsEqual(std::string_view a, std::string_view b) {
  return compareTuples(versionTuple(a), versionTuple(b)) == 0;
}

}  // namespace vorlane::selfupdate
