// The caller's message buffer: cut after len - 1 bytes and always terminated, nothing
// written for a length of 0 or less, left untouched by a success.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "native/macsim/sim_control.h"
#include "native/message_buffer.h"
#include "native/native.h"
#include "native/test_support.h"

namespace vorlane::native {
namespace {

class MessageBuffer : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
  testing::TempDir dir_;
};

TEST_F(MessageBuffer, LongMessageIsCutAndTerminatedAtEveryLength) {
  // A path of 600 bytes in a missing folder: the -4 message is longer than 512 bytes.
  const std::string path = dir_.file("missing/" + std::string(600, 'p') + ".png");
  const std::string full = "CGImageDestinationCreateWithURL failed for path " + path;
  for (int len : {1, 2, 511, 512}) {
    SCOPED_TRACE(len);
    std::vector<char> buf(700, 'X');
    ASSERT_EQ(capture_display_png(0, path.c_str(), buf.data(), len), -4);
    EXPECT_EQ(std::string(buf.data()), full.substr(0, size_t(len) - 1));
    EXPECT_EQ(buf[size_t(len) - 1], '\0');
    // Not a byte past the buffer the caller declared.
    EXPECT_EQ(std::string(buf.begin() + len, buf.end()), std::string(700 - size_t(len), 'X'));
  }
}

TEST_F(MessageBuffer, ShortMessageFitsWhole) {
  std::vector<char> buf(512, 'X');
  ASSERT_EQ(capture_window_png(0, "/tmp/unused.png", buf.data(), 512), -8);
  EXPECT_STREQ(buf.data(), "window id must be positive");
  EXPECT_EQ(buf[27], 'X');  // bytes after the terminator stay as they were
}

TEST_F(MessageBuffer, NothingIsWrittenForALengthOfZeroOrLess) {
  for (int len : {0, -1, -512}) {
    std::vector<char> buf(16, 'X');
    EXPECT_EQ(capture_window_png(0, "/tmp/unused.png", buf.data(), len), -8);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(16, 'X'));
  }
  EXPECT_EQ(capture_window_png(0, "/tmp/unused.png", nullptr, 512), -8);
}

TEST_F(MessageBuffer, SuccessLeavesTheBufferUntouched) {
  char zeros[512] = {};
  ASSERT_EQ(capture_display_png(0, dir_.file("a.png").c_str(), zeros, 512), 0);
  EXPECT_EQ(std::string(zeros, 512), std::string(512, '\0'));

  std::vector<char> pattern(512, 'Q');
  ASSERT_EQ(capture_rect_png(0, 0, 8, 8, dir_.file("b.png").c_str(), pattern.data(), 512), 0);
  vorl_window_info* items = nullptr;
  const int count = copy_window_info(&items, pattern.data(), 512);
  ASSERT_GE(count, 0);
  free_window_info(items, count);
  EXPECT_EQ(std::string(pattern.begin(), pattern.end()), std::string(512, 'Q'));
}

TEST(WriteMessage, InsertsTextAsDataNeverAsFormat) {
  char buf[64];
  writeMessage(buf, sizeof buf, "path %s", "%n%s%d");
  EXPECT_STREQ(buf, "path %n%s%d");
}

}  // namespace
}  // namespace vorlane::native
