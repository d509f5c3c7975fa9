/*
 * Checks that runCommandLine answers an unknown or incomplete command with exit status 2 and one
 * JSON line on stdout. Command names match case-sensitively, so "Info" is refused, and an empty
 * name still yields "unknown command " with its trailing space.
 */
#include "cli.h"

#include <gtest/gtest.h>

namespace vorlane::agent {
namespace {

TEST(CommandLine, DispatchAndUsage) {
  struct Case {
    std::vector<const char*> argv;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"agent", "bogus"}, 2, R"({"error":"unknown command bogus","ok":false})"},
      {{"agent", ""}, 2, R"({"error":"unknown command ","ok":false})"},
      {{"agent", "Info"}, 2, R"({"error":"unknown command Info","ok":false})"},
      {{"agent", "input"},
       2,
       R"({"error":"usage: vorlane-agent input '\u003cjson-array-of-actions\u003e'","ok":false})"},
      {{"agent", "screenshot"},
       2,
       R"({"error":"usage: vorlane-agent screenshot \u003cpath\u003e [displayIndex]","ok":false})"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    // The vector holds no trailing null, so argc alone must bound what runCommandLine reads from
    // argv.
    EXPECT_EQ(runCommandLine(static_cast<int>(c.argv.size()), c.argv.data()), c.status);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out + "\n");
  }
}

}  // namespace
}  // namespace vorlane::agent
