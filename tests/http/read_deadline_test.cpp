// The bounds of a wait for a client's bytes, over a socket pair. The suite name makes the
// TSan stage run it too.
#include "http/read_deadline.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vorlane::agent {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class ConcurrentReadDeadline : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  void TearDown() override {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Waits and reads until the deadline says no; how long that took.
  milliseconds waitUntilRefused(const Deadline& deadline) {
    const auto start = Clock::now();
    char c;
    while (deadline.waitReadable(fds[0])) {
      if (::read(fds[0], &c, 1) <= 0) break;
    }
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  }

  int fds[2] = {-1, -1};
};

TEST_F(ConcurrentReadDeadline, QuietClientIsGivenUpAfterTheQuietBound) {
  const milliseconds took = waitUntilRefused(Deadline(milliseconds(5000), milliseconds(200)));
  EXPECT_GE(took, milliseconds(190));
  EXPECT_LT(took, milliseconds(2000));
}

// A client that sends a byte just inside each quiet period still meets the overall bound.
TEST_F(ConcurrentReadDeadline, TricklingClientMeetsTheTotalBound) {
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int i = 0; i < 200 && !done; ++i) {
      if (::write(fds[1], "x", 1) != 1) return;
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  const milliseconds took = waitUntilRefused(Deadline(milliseconds(400), milliseconds(300)));
  done = true;
  trickle.join();
  EXPECT_GE(took, milliseconds(390));
  EXPECT_LT(took, milliseconds(2000));
}

}  // namespace
}  // namespace vorlane::agent
