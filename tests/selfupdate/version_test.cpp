/*
 * Checks how version strings parse into tuples and compare, through worked pairs. Each case gives
 * a candidate and a current string, the tuples versionTuple must yield for each, and whether the
 * candidate counts as newer and whether the two count as equal. The loop then also checks each
 * pair the other way round.
 */
#include "selfupdate/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlane::selfupdate {
namespace {

struct VersionCase {
  std::string candidate;
  std::string current;
  VersionTuple candidateTuple;
  VersionTuple currentTuple;
  // Newer applies to the candidate over the current only, while equal must hold in both
  // directions. For example, "1.2.3-beta" against "1.2.3" parses to {1,2,3,-1} and {1,2,3}, yet
  // the case expects equal and not newer.
  bool newer;
  bool equal;
};

TEST(VersionOrder, WorkedExamplesBothWays) {
  const std::vector<VersionCase> cases = {
      {"0.1.4", "0.1.3", {0, 1, 4}, {0, 1, 3}, true, false},
      {"1.10", "1.9", {1, 10}, {1, 9}, true, false},
      {"1.2.0", "1.2", {1, 2, 0}, {1, 2}, true, false},
      {"1.2", "1.2.0", {1, 2}, {1, 2, 0}, false, false},
      {"1.2.3-beta", "1.2.3", {1, 2, 3, -1}, {1, 2, 3}, false, true},
      {"1.2.3-rc.1", "1.2.3", {1, 2, 3, -1, 1}, {1, 2, 3}, true, false},
      {"1.2.3+7", "1.2.3", {1, 2, 3, 7}, {1, 2, 3}, true, false},
      {"01.002", "1.2", {1, 2}, {1, 2}, false, true},
      {"V1.2", "0.1", {-1, 2}, {0, 1}, false, false},
      {"1..2", "1.0.2", {1, -1, 2}, {1, 0, 2}, false, false},
      {"", "0", {-1}, {0}, false, false},
      {"", "x", {-1}, {-1}, false, true},
      {" 0.2.0", "0.1.3", {-1, 2, 0}, {0, 1, 3}, false, false},
      {std::string(20, '9'), "0", {-1}, {0}, false, false},
      {".", "", {-1, -1}, {-1}, false, true},
      {".", "word", {-1, -1}, {-1}, false, true},
      {"alpha.beta", "0", {-1, -1}, {0}, false, false},
      {"9223372036854775807", "1", {INT64_MAX}, {1}, true, false},
      {"9223372036854775808", "0", {-1}, {0}, false, false},
      {"-1", "", {-1, 1}, {-1}, true, false},
      {"1.2.", "1.2", {1, 2, -1}, {1, 2}, false, true},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE("'" + c.candidate + "' vs '" + c.current + "'");
    EXPECT_EQ(versionTuple(c.candidate), c.candidateTuple);
    EXPECT_EQ(versionTuple(c.current), c.currentTuple);
    EXPECT_EQ(IsNewerVersion(c.candidate, c.current), c.newer);
    EXPECT_EQ(VersionsEqual(c.candidate, c.current), c.equal);
    EXPECT_EQ(VersionsEqual(c.current, c.candidate), c.equal);
    // No pair may be newer in both directions.
    EXPECT_FALSE(IsNewerVersion(c.candidate, c.current) && IsNewerVersion(c.current, c.candidate));
    // Swapping the arguments of compareTuples must negate its result.
    EXPECT_EQ(compareTuples(c.candidateTuple, c.currentTuple),
              -compareTuples(c.currentTuple, c.candidateTuple));
  }
}

}  // namespace
}  // namespace vorlane::selfupdate
