// Version order of the update engine. A version is cut at every ".", "-" and "+" (empty
// pieces kept); a piece of ASCII digits that fits int64 gives its value, every other piece
// -1; tuples compare element by element with missing elements counting as -1. So
// 1.2.3-beta equals 1.2.3, 1.2.3-rc.1 and 1.2.0 are newer than 1.2.3 and 1.2.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorlane::selfupdate {

using VersionTuple = std::vector<int64_t>;

// Never empty: the empty text gives {-1}.
[[nodiscard]] VersionTuple versionTuple(std::string_view v);
// 1 when a orders after b, -1 before, 0 equal.
[[nodiscard]] int compareTuples(const VersionTuple& a, const VersionTuple& b);
[[nodiscard]] bool IsNewerVersion(std::string_view candidate, std::string_view current);
[[nodiscard]] bool VersionsEqual(std::string_view a, std::string_view b);

}  // namespace vorlane::selfupdate
