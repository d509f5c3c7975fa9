// A ProcessRunner that records each request and answers from a programmable result.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "desktop/permissions.h"

namespace vorlane::agent::testing {

// Each call to run appends its request and returns the current programmed result, which starts as
// a successful empty string. The mutex lets a test reprogram or inspect the runner while other
// threads call run.
class RecordingRunner final : public ProcessRunner {
 public:
  Result<std::string> run(const ProcessRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    return result_;
  }
  void answer(Result<std::string> result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
  }
  std::vector<ProcessRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The second member maps a path by prefixing "/sim", so "/usr/bin/x" becomes "/sim/usr/bin/x".
  desktop::PlatformTools tools() {
    return desktop::PlatformTools{this, [](std::string_view p) { return "/sim" + std::string(p); }};
  }

 private:
  std::mutex mu_;
  std::vector<ProcessRequest> requests_;
  Result<std::string> result_ = std::string();
};

}  // namespace vorlane::agent::testing
