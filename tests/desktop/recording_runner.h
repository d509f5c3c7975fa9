// A ProcessRunner for unit tests: records every request and answers through a
// programmable function, starting nothing. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "desktop/permissions.h"
#include "fakes/native_fake.h"

namespace vorlane::desktop::testing {

struct RecordedRun {
  ProcessRequest request;
  std::size_t nativeCallsBefore = 0;  // native calls recorded by the fake when it ran
};

class RecordingRunner final : public ProcessRunner {
 public:
  using Answer = std::function<Result<std::string>(const ProcessRequest&)>;

  explicit RecordingRunner(Answer answer = {}) : answer_(std::move(answer)) {}

  Result<std::string> run(const ProcessRequest& request) override {
    {
      std::lock_guard lock(mu_);
      runs_.push_back({request, fake::calls().size()});
    }
    if (!answer_) return std::string();
    return answer_(request);
  }

  void clear() {
    std::lock_guard lock(mu_);
    runs_.clear();
  }

  std::vector<RecordedRun> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

  // The runs of one program, by its path as started.
  std::vector<ProcessRequest> runsOf(std::string_view path) const {
    std::vector<ProcessRequest> out;
    for (const RecordedRun& r : runs()) {
      if (r.request.path == path) out.push_back(r.request);
    }
    return out;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<RecordedRun> runs_;
};

// Programs are looked up under "/sim"; the volumes folder is `volumesRoot`.
inline PlatformTools toolsFor(ProcessRunner& runner, std::string volumesRoot) {
  PlatformTools tools;
  tools.runner = &runner;
  tools.pathOf = [volumesRoot = std::move(volumesRoot)](std::string_view fixed) {
    if (fixed == "/Volumes") return volumesRoot;
    return "/sim" + std::string(fixed);
  };
  return tools;
}

inline constexpr std::string_view kOpen = "/sim/usr/bin/open";
inline constexpr std::string_view kDiskutil = "/sim/usr/sbin/diskutil";
inline constexpr std::string_view kPlutil = "/sim/usr/bin/plutil";

}  // namespace vorlane::desktop::testing
