// The window list as native records: fields and their absence, order and filters, the
// bounds of a listing, and ownership on every path (live objects, and ASan for memory).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/cf_string.h"
#include "native/macsim/sim_control.h"
#include "native/native.h"
#include "native/platform.h"
#include "test_support.h"

namespace vorlane::native {
namespace {

sim::Desktop withWindows(std::vector<sim::Window> windows) {
  sim::Desktop d = sim::defaultDesktop();
  d.windows = std::move(windows);
  return d;
}

sim::Window plainWindow(int64_t number) {
  return sim::Window{number, 700, "App", "Title " + std::to_string(number), sim::Rect{1, 2, 3, 4},
                     0,      true};
}

class WindowList : public testing::SimTest {
 protected:
  char msg_[512] = {};
};

TEST_F(WindowList, RecordsCarryTheWindowServersFieldsInItsOrder) {
  vorl_window_info* items = nullptr;
  ASSERT_EQ(copy_window_info(&items, msg_, 512), 2) << msg_;
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items[0].window_id, 4242u);
  EXPECT_EQ(items[0].pid, 501);
  EXPECT_EQ(items[0].x, 100);
  EXPECT_EQ(items[0].y, 120);
  EXPECT_EQ(items[0].width, 1200);
  EXPECT_EQ(items[0].height, 800);
  EXPECT_STREQ(items[0].owner, "Finder");
  EXPECT_STREQ(items[0].name, "Downloads");
  EXPECT_EQ(items[1].window_id, 4243u);
  EXPECT_STREQ(items[1].owner, "Terminal");
  EXPECT_STREQ(items[1].name, "vorlane \xe2\x80\x94 zsh");  // UTF-8 bytes unchanged
  free_window_info(items, 2);
}

TEST_F(WindowList, AbsentFieldsGiveZerosAndEmptyStringsWithoutSkippingTheWindow) {
  sim::Window bare;
  bare.onScreen = true;
  sim::Window untitled = plainWindow(7);
  untitled.name.reset();
  untitled.bounds.reset();
  sim::reset(withWindows({bare, untitled}));

  vorl_window_info* items = nullptr;
  ASSERT_EQ(copy_window_info(&items, msg_, 512), 2);
  EXPECT_EQ(items[0].window_id, 0u);
  EXPECT_EQ(items[0].pid, 0);
  EXPECT_STREQ(items[0].owner, "");
  EXPECT_STREQ(items[0].name, "");
  EXPECT_EQ(items[0].width, 0);
  EXPECT_EQ(items[1].window_id, 7u);
  EXPECT_STREQ(items[1].owner, "App");
  EXPECT_STREQ(items[1].name, "");
  EXPECT_EQ(items[1].x, 0);
  EXPECT_EQ(items[1].y, 0);
  EXPECT_EQ(items[1].width, 0);
  EXPECT_EQ(items[1].height, 0);
  free_window_info(items, 2);
}

// The window server leaves the titles out while Screen Recording is not granted.
TEST_F(WindowList, WithoutScreenRecordingTitlesAreEmptyAndTheRestIsKept) {
  sim::Desktop d = sim::defaultDesktop();
  d.screenRecordingGranted = false;
  sim::reset(d);
  vorl_window_info* items = nullptr;
  ASSERT_EQ(copy_window_info(&items, msg_, 512), 2) << msg_;
  for (int i = 0; i < 2; ++i) {
    EXPECT_STREQ(items[i].name, "");
    EXPECT_EQ(items[i].window_id, d.windows[i].number.value());
    EXPECT_STREQ(items[i].owner, d.windows[i].ownerName.value().c_str());
    EXPECT_EQ(items[i].width, d.windows[i].bounds.value().width);
  }
  free_window_info(items, 2);
}

TEST_F(WindowList, WindowNumbersAboveTheSignedRangeKeepTheirValue) {
  sim::reset(withWindows({plainWindow(3000000000), plainWindow(4294967295)}));
  vorl_window_info* items = nullptr;
  ASSERT_EQ(copy_window_info(&items, msg_, 512), 2);
  EXPECT_EQ(items[0].window_id, 3000000000u);
  EXPECT_EQ(items[1].window_id, 4294967295u);
  free_window_info(items, 2);
}

TEST_F(WindowList, UnreadableBoundsGiveZeros) {
  sim::failCall("CGRectMakeWithDictionaryRepresentation");
  vorl_window_info* items = nullptr;
  ASSERT_EQ(copy_window_info(&items, msg_, 512), 2);
  EXPECT_EQ(items[0].width, 0);
  EXPECT_EQ(items[0].x, 0);
  EXPECT_EQ(items[0].window_id, 4242u);
  free_window_info(items, 2);
}

TEST_F(WindowList, OnlyOnScreenWindowsThatAreNotDesktopElementsAreListed) {
  sim::Window hidden = plainWindow(2);
  hidden.onScreen = false;
  sim::Window unknown = plainWindow(3);
  unknown.onScreen.reset();
  sim::Window wallpaper = plainWindow(4);
  wallpaper.layer = -2147483624;
  sim::reset(withWindows({plainWindow(1), hidden, unknown, wallpaper, plainWindow(5)}));
  vorl_window_info* items = nullptr;
  ASSERT_EQ(copy_window_info(&items, msg_, 512), 2);
  EXPECT_EQ(items[0].window_id, 1u);
  EXPECT_EQ(items[1].window_id, 5u);
  free_window_info(items, 2);
}

TEST_F(WindowList, AnEmptyListStillHandsOutABlock) {
  sim::reset(withWindows({}));
  vorl_window_info* items = nullptr;
  ASSERT_EQ(copy_window_info(&items, msg_, 512), 0);
  EXPECT_NE(items, nullptr);
  free_window_info(items, 0);
  free_window_info(nullptr, 3);  // nothing to release
  EXPECT_STREQ(msg_, "");
}

TEST_F(WindowList, TenThousandWindowsAreTheLimit) {
  std::vector<sim::Window> many(10000, plainWindow(9));
  sim::reset(withWindows(many));
  vorl_window_info* items = nullptr;
  ASSERT_EQ(copy_window_info(&items, msg_, 512), 10000);
  EXPECT_STREQ(items[9999].name, "Title 9");
  free_window_info(items, 10000);

  many.push_back(plainWindow(9));
  sim::reset(withWindows(many));
  items = reinterpret_cast<vorl_window_info*>(0x1);
  EXPECT_EQ(copy_window_info(&items, msg_, 512), -2);
  EXPECT_EQ(items, nullptr);
  EXPECT_STREQ(msg_, "window list count is outside supported bounds");
}

TEST_F(WindowList, EveryFailureReleasesEverythingAndHandsOutNothing) {
  struct Case {
    const char* name;
    int allocationsBefore;  // -1: the window server fails instead
    int code;
    const char* message;
  };
  // Allocations in order: the list copy, the block, then owner and name of each record.
  const Case cases[] = {
      {"no list", -1, -1, "CGWindowListCopyWindowInfo returned no result"},
      {"list copy out of memory", 0, -1, "CGWindowListCopyWindowInfo returned no result"},
      {"block", 1, -3, "could not allocate window list"},
      {"first owner", 2, -3, "could not allocate window title metadata"},
      {"first name", 3, -3, "could not allocate window title metadata"},
      {"second owner", 4, -3, "could not allocate window title metadata"},
      {"last name", 5, -3, "could not allocate window title metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    if (c.allocationsBefore < 0) {
      sim::failCall("CGWindowListCopyWindowInfo");
    } else {
      sim::failAllocationAfter(c.allocationsBefore);
    }
    vorl_window_info* items = reinterpret_cast<vorl_window_info*>(0x1);
    char msg[512] = {};
    EXPECT_EQ(copy_window_info(&items, msg, 512), c.code);
    EXPECT_EQ(items, nullptr);
    EXPECT_STREQ(msg, c.message);
    EXPECT_EQ(sim::liveObjects(), live_);
  }
  sim::reset();
  sim::failAllocationAfter(6);  // beyond the listing's allocations
  vorl_window_info* items = nullptr;
  EXPECT_EQ(copy_window_info(&items, msg_, 512), 2);
  free_window_info(items, 2);
}

TEST(CopyCfStringUtf8, CopiesTextAndGivesEmptyForAbsentOrUnconvertible) {
  sim::reset();
  char* absent = copy_cfstring_utf8(nullptr);
  ASSERT_NE(absent, nullptr);
  EXPECT_STREQ(absent, "");
  std::free(absent);

  const char* text = "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80 \xe6\x97\xa5";
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
  ASSERT_NE(s, nullptr);
  char* copy = copy_cfstring_utf8(s);
  EXPECT_STREQ(copy, text);
  std::free(copy);

  sim::failCall("CFStringGetCString", 0, 1);
  char* empty = copy_cfstring_utf8(s);
  EXPECT_STREQ(empty, "");
  std::free(empty);

  sim::failAllocationAfter(0);
  EXPECT_EQ(copy_cfstring_utf8(s), nullptr);
  CFRelease(s);
  sim::reset();
}

}  // namespace
}  // namespace vorlane::native
