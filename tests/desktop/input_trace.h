// Test helper for the input engine: a sleeper that takes no time and notes where each
// pause fell among the native calls the fake recorded, so a test can compare one merged
// list of events and pauses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "desktop/sleeper.h"
#include "fakes/native_fake.h"

namespace vorlane::desktop::testing {

class TraceSleeper final : public Sleeper {
 public:
  void sleepMs(int64_t ms) override { pauses_.emplace_back(fake::calls().size(), ms); }

  // The fake's calls with "sleep N" inserted where each pause happened.
  std::vector<std::string> trace() const {
    std::vector<std::string> calls = fake::calls();
    std::vector<std::string> out;
    std::size_t next = 0;
    for (std::size_t i = 0; i <= calls.size(); ++i) {
      while (next < pauses_.size() && pauses_[next].first == i) {
        out.push_back("sleep " + std::to_string(pauses_[next++].second));
      }
      if (i < calls.size()) out.push_back(calls[i]);
    }
    return out;
  }

  int64_t totalMs() const {
    int64_t sum = 0;
    for (const auto& p : pauses_) sum += p.second;
    return sum;
  }

 private:
  std::vector<std::pair<std::size_t, int64_t>> pauses_;
};

}  // namespace vorlane::desktop::testing
