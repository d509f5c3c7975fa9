// The process's start-up, as main runs it, in a forked process of its own: what it sets up
// stays with the process, and the other tests of this executable start from what they
// set up themselves.
#include "startup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "base/allocation_failure.h"

namespace vorlane::agent {
namespace {

// How the forked start-up ended, as its exit status.
enum Ending : int {
  kGated = 0,       // a failing allocation goes through the gate: its exception comes
  kNoHandler = 10,  // operator new's failure path is left as it was
  kOther = 11,      // the failure path is something else
};

int startThenFail() {
  std::set_new_handler(nullptr);
  processStartup("vorlane-agent");
  const std::new_handler onFailure = std::get_new_handler();
  if (onFailure == nullptr) return kNoHandler;
  // Nothing else has run out: the gate throws its exception at once.
  try {
    onFailure();
  } catch (const OutOfMemory&) {
    return kGated;
  } catch (...) {
  }
  return kOther;
}

TEST(ProcessStartup, MakesTheGateTheFailurePathOfEveryAllocation) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(startThenFail());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), kGated);
}

}  // namespace
}  // namespace vorlane::agent
