// The output line of a command.
#include "base/json_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace vorlane {
namespace {

TEST(Jout, PrintsOneLine) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(jout(json::Object{{"ok", true}, {"a", "<\u2028>"}}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\"a\":\"\\u003c\\u2028\\u003e\",\"ok\":true}\n");
}

TEST(Jout, UnencodableResultPrintsNothingAndFailsWith3) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // NaN cannot be encoded, so jout returns 3, writes nothing to stdout and writes exactly one
  // prefixed line to stderr.
  EXPECT_EQ(jout(json::Object{{"ok", true}, {"x", std::nan("")}}), 3);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("vorlane-agent: marshal error: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(Jout, TheOutOfMemoryLineIsTheSharedErrorObject) {
  ::testing::internal::CaptureStdout();
  printOutOfMemoryLine();
  // The printed line must equal the constant, and the constant must equal what the encoder makes
  // of the same object, so the two cannot drift apart.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kOutOfMemoryObject) + "\n");
  EXPECT_EQ(kOutOfMemoryObject,
            *json::encode(json::Object{{"ok", false}, {"error", std::string(kOutOfMemory)}}));
}

}  // namespace
}  // namespace vorlane
