// Queries and permission checks run from any request thread, also while a capture or a
// listing (serialised among themselves by the window-server lock) is under way: the
// simulated frameworks behind them must stay consistent and leak nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "native/macsim/sim_control.h"
#include "native/native.h"
#include "native/test_support.h"

namespace vorlane::native {
namespace {

TEST(ConcurrentQueries, RunBesideCapturesAndListings) {
  sim::reset();
  const size_t live = sim::liveObjects();
  testing::TempDir dir;
  std::mutex windowServer;  // stands in for the caller's window-server lock
  std::atomic<int> failures{0};
  constexpr int kRounds = 40;

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::lock_guard lock(windowServer);
      char msg[512] = {};
      if (capture_rect_png(0, 0, 32, 32, dir.file("r.png").c_str(), msg, 512) != 0) ++failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::lock_guard lock(windowServer);
      vorl_window_info* items = nullptr;
      char msg[512] = {};
      int n = copy_window_info(&items, msg, 512);
      if (n != 2) ++failures;
      free_window_info(items, n);
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds * 5; ++i) {
        double x = 0, y = 0, w = 0, h = 0;
        get_cursor_pos(&x, &y);
        get_main_display_size(&w, &h);
        if (focused_application_pid() != 501 || w != 2560 || ax_trusted_no_prompt() != 1 ||
            screen_capture_preflight() != 1 || ax_trusted_with_prompt() != 1) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sim::liveObjects(), live);
}

}  // namespace
}  // namespace vorlane::native
