#include "desktop/typing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "desktop/input_trace.h"
#include "desktop/key_tables.h"
#include "fakes/native_fake.h"

namespace vorlane::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::TraceSleeper;

const std::vector<std::string> kModifierRelease = {"post_key_event 55 0", "post_key_event 59 0",
                                                   "post_key_event 58 0", "post_key_event 56 0"};

std::vector<std::string> withRelease(std::vector<std::string> lines) {
  lines.insert(lines.end(), kModifierRelease.begin(), kModifierRelease.end());
  return lines;
}

class Typing : public ::testing::Test {
 protected:
  void SetUp() override {
    initKeyTables();
    fake::reset();
  }
  TraceSleeper sleeper;
};

TEST_F(Typing, MixedTextHoldsShiftAndFallsBackToUnicode) {
  // H and ! need shift (four intervals each); the emoji has no key and goes out as its
  // two surrogates.
  typeText("Hi!\U0001F600", 0, sleeper);
  EXPECT_THAT(sleeper.trace(), ElementsAreArray(withRelease({
                                   "post_key_event 56 1",
                                   "sleep 12",
                                   "post_char_key_event 4 1 1",
                                   "sleep 12",
                                   "post_char_key_event 4 0 1",
                                   "sleep 12",
                                   "post_key_event 56 0",
                                   "sleep 12",
                                   "post_char_key_event 34 1 0",
                                   "post_char_key_event 34 0 0",
                                   "sleep 12",
                                   "post_key_event 56 1",
                                   "sleep 12",
                                   "post_char_key_event 18 1 1",
                                   "sleep 12",
                                   "post_char_key_event 18 0 1",
                                   "sleep 12",
                                   "post_key_event 56 0",
                                   "sleep 12",
                                   "post_unicode_char 55357 1",
                                   "post_unicode_char 55357 0",
                                   "post_unicode_char 56832 1",
                                   "post_unicode_char 56832 0",
                                   "sleep 12",
                               })));
}

TEST_F(Typing, ControlCharactersAccentsAndInvalidBytes) {
  // \xff is no UTF-8 at all: it types as U+FFFD.
  typeText("\t\n\r\u00e9\xff", 5, sleeper);
  EXPECT_THAT(sleeper.trace(), ElementsAreArray(withRelease({
                                   "post_char_key_event 48 1 0",
                                   "post_char_key_event 48 0 0",
                                   "sleep 5",
                                   "post_char_key_event 36 1 0",
                                   "post_char_key_event 36 0 0",
                                   "sleep 5",
                                   "post_char_key_event 36 1 0",
                                   "post_char_key_event 36 0 0",
                                   "sleep 5",
                                   "post_unicode_char 233 1",
                                   "post_unicode_char 233 0",
                                   "sleep 5",
                                   "post_unicode_char 65533 1",
                                   "post_unicode_char 65533 0",
                                   "sleep 5",
                               })));
}

TEST_F(Typing, EmptyTextOnlyReleasesModifiers) {
  typeText("", 0, sleeper);
  EXPECT_THAT(sleeper.trace(), ElementsAreArray(kModifierRelease));
}

TEST_F(Typing, IntervalDefaultsAndHasNoCap) {
  for (int64_t given : {0, -7}) {
    fake::reset();
    TraceSleeper s;
    typeText("a", given, s);
    EXPECT_EQ(s.totalMs(), 12) << given;
  }
  TraceSleeper slow;
  typeText("a", 5000, slow);
  EXPECT_EQ(slow.totalMs(), 5000);
}

TEST_F(Typing, HotkeyPressesInOrderAndReleasesInReverse) {
  std::vector<std::string> keys = {"Cmd ", "SHIFT", "\u00a04"};
  ASSERT_TRUE(hotkeyCombo(keys, 0, sleeper));
  EXPECT_THAT(sleeper.trace(), ElementsAreArray(withRelease({
                                   "post_key_event 55 1",
                                   "sleep 80",
                                   "post_key_event 56 1",
                                   "sleep 80",
                                   "post_key_event 21 1",
                                   "sleep 80",
                                   "post_key_event 21 0",
                                   "sleep 80",
                                   "post_key_event 56 0",
                                   "sleep 80",
                                   "post_key_event 55 0",
                                   "sleep 80",
                               })));
}

TEST_F(Typing, HotkeyNamesResolveWithUnicodeCase) {
  // The Kelvin sign and the capital I with dot lower-case to ASCII letters.
  std::vector<std::string> keys = {"\u212a", "\u0130", "k"};
  ASSERT_TRUE(hotkeyCombo(keys, 1, sleeper));
  std::vector<std::string> calls = fake::calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              ElementsAre("post_key_event 40 1", "post_key_event 34 1", "post_key_event 40 1"));
}

TEST_F(Typing, UnknownHotkeyNamePostsNothing) {
  struct Case {
    std::vector<std::string> keys;
    std::string message;
  };
  const Case cases[] = {
      {{"cmd", "plus"}, "unknown key name: \"plus\""},
      {{"a", " Bad\"\t"}, "unknown key name: \" Bad\\\"\\t\""},
      {{"f13", "nope"}, "unknown key name: \"f13\""},
      {{"\u0131"}, "unknown key name: \"\u0131\""},
  };
  for (const Case& c : cases) {
    fake::reset();
    TraceSleeper s;
    Status status = hotkeyCombo(c.keys, 0, s);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.message);
    EXPECT_TRUE(s.trace().empty()) << c.message;
  }
}

TEST_F(Typing, RepeatedNameIsPressedTwice) {
  std::vector<std::string> keys = {"a", "A"};
  ASSERT_TRUE(hotkeyCombo(keys, 2, sleeper));
  EXPECT_THAT(sleeper.trace(),
              ElementsAreArray(
                  withRelease({"post_key_event 0 1", "sleep 2", "post_key_event 0 1", "sleep 2",
                               "post_key_event 0 0", "sleep 2", "post_key_event 0 0", "sleep 2"})));
}

TEST_F(Typing, EmptyCombinationOnlyReleasesModifiers) {
  ASSERT_TRUE(hotkeyCombo({}, 0, sleeper));
  EXPECT_THAT(sleeper.trace(), ElementsAreArray(kModifierRelease));
}

// The tables are filled once and then read from many threads without a lock.
TEST(ConcurrentKeyTables, FillOnceAndReadFromManyThreads) {
  fake::reset();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      initKeyTables();
      TraceSleeper s;
      typeText("Ab!", 1, s);
      std::vector<std::string> keys = {"cmd", "tab"};
      EXPECT_TRUE(hotkeyCombo(keys, 1, s));
    });
  }
  for (auto& t : threads) t.join();
  // Each thread: A and ! take 4 calls, b 2, then 4 releases; the combination 4 + 4.
  EXPECT_EQ(fake::calls().size(), 4u * (14 + 8));
}

}  // namespace
}  // namespace vorlane::desktop
