#include "base/storage_flush.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <gtest/gtest.h>

namespace vorlane {
namespace {

// Every durable write trusts this answer: a flush the system refused must never come back as
// done. A pipe and a closed descriptor are descriptors whose flush fails on any system.
TEST(StorageFlush, AFailedFlushIsReportedWithItsError) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_GT(std::fputs("kept", file), 0);
  ASSERT_EQ(std::fflush(file), 0);
  EXPECT_TRUE(flushToStorage(::fileno(file)));
  std::fclose(file);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  errno = 0;
  EXPECT_FALSE(flushToStorage(ends[0]));
  EXPECT_NE(errno, 0);
  ::close(ends[0]);
  ::close(ends[1]);
  errno = 0;
  EXPECT_FALSE(flushToStorage(ends[0]));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace vorlane
