// Many request threads starting the devices and posting input at once: one pair of
// devices, no leak, reports in a consistent order, and no key or button left held once
// every press has had its release. Run under TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "native/hid_devices.h"
#include "native/macsim/sim_control.h"
#include "native/native.h"
#include "test_support.h"

namespace vorlane::native {
namespace {

constexpr int kThreads = 12;

// Starts every worker at once so that their first calls really race.
template <class Fn>
void runTogether(int threads, Fn fn) {
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      fn(t);
    });
  }
  for (std::thread& th : pool) th.join();
}

class ConcurrentHid : public testing::HidTest {};

TEST_F(ConcurrentHid, ManyStartsMakeOnePair) {
  std::atomic<int> started{0};
  runTogether(kThreads, [&](int) { started += vorl_hid_start(); });
  EXPECT_EQ(started.load(), kThreads);
  EXPECT_EQ(sim::hidDevices().size(), 2u);
  EXPECT_EQ(sim::liveObjects(), baseline_ + 2);
}

TEST_F(ConcurrentHid, FailingStartsLeaveNoHalfPairBehind) {
  sim::failCall("IOHIDUserDeviceCreateWithProperties", 1, 5);
  runTogether(kThreads, [](int) {
    for (int i = 0; i < 4; ++i) {
      const int ok = vorl_hid_start();
      // A start that answers 1 is seen as active by the same thread afterwards.
      if (ok == 1) {
        EXPECT_EQ(vorl_hid_active(), 1);
      }
    }
  });
  EXPECT_EQ(vorl_hid_start(), 1);
  EXPECT_EQ(liveDevices().size(), 2u);
  EXPECT_EQ(sim::liveObjects(), baseline_ + 2);
}

// Each thread presses and releases its own keys, a shared key, modifiers and buttons,
// moves and scrolls, while others start the devices and type Unicode characters.
void hammer(int thread) {
  static constexpr uint16_t kKeys[] = {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37};
  static constexpr uint16_t kModifiers[] = {55, 56, 58, 59, 60, 61, 62};
  static constexpr uint32_t kButtons[][2] = {{1, 2}, {3, 4}, {25, 26}};
  const uint16_t own = kKeys[thread % std::size(kKeys)];
  const uint16_t modifier = kModifiers[thread % std::size(kModifiers)];
  const auto* button = kButtons[thread % std::size(kButtons)];
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(vorl_hid_start(), 1);
    post_key_event(modifier, 1);
    post_key_event(own, 1);
    post_char_key_event(49, 1, 1);  // space, shared by every thread
    post_mouse_event(button[0], 0, i, thread);
    post_mouse_event(5, 0, i * 3.0, i * 2.0);
    post_scroll_event(i - 100, thread);
    post_unicode_char(static_cast<uint16_t>(0x4E00 + i), 1);
    post_key_event(57, 1);  // posted: no usage
    post_key_event(57, 0);
    post_unicode_char(static_cast<uint16_t>(0x4E00 + i), 0);
    post_mouse_event(button[1], 0, i, thread);
    post_char_key_event(49, 0, 1);
    post_key_event(own, 0);
    post_key_event(modifier, 0);
    EXPECT_EQ(vorl_hid_active(), 1);
  }
}

TEST_F(ConcurrentHid, NoStuckKeyOnceEveryPressIsReleased) {
  ASSERT_EQ(vorl_hid_start(), 1);
  runTogether(kThreads, hammer);

  std::vector<uint8_t> lastKeyboard, lastMouse;
  size_t keyboardReports = 0;
  for (const sim::HidReport& r : sim::hidReports()) {
    ASSERT_TRUE(r.accepted);
    if (r.bytes.size() == kHidKbdReportLen) {
      lastKeyboard = r.bytes;
      ++keyboardReports;
    } else {
      lastMouse = r.bytes;
    }
  }
  EXPECT_EQ(keyboardReports, size_t{kThreads} * 200 * 6);
  EXPECT_EQ(lastKeyboard, std::vector<uint8_t>(8, 0));
  ASSERT_EQ(lastMouse.size(), kHidMouseReportLen);
  EXPECT_EQ(lastMouse[0], 0);
  EXPECT_EQ(sim::hidDevices().size(), 2u);
  // The devices and the one shared event source; every event was released.
  EXPECT_EQ(sim::liveObjects(), baseline_ + 3);
}

// Without devices every operation posts, all from the one shared source.
TEST_F(ConcurrentHid, PostedPathSharesOneSource) {
  runTogether(kThreads, [](int thread) {
    for (int i = 0; i < 100; ++i) {
      post_key_event(0, 1);
      post_key_event(0, 0);
      post_char_key_event(0, 1, thread % 2);
      post_unicode_char(0x41, 1);
      post_mouse_event(5, 0, i, i);
      post_scroll_event(i, -i);
    }
  });
  const auto events = sim::events();
  EXPECT_EQ(events.size(), size_t{kThreads} * 100 * 6);
  for (const sim::PostedEvent& e : events) ASSERT_TRUE(e.hasSource);
  EXPECT_EQ(sim::liveObjects(), baseline_ + 1);
}

}  // namespace
}  // namespace vorlane::native
