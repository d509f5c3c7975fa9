// A bound on how long a client may keep the server waiting for its next bytes: in all, and
// between two reads. Used only where the server chooses to wait at all (dropping an unread
// body, lingering before a close); the service itself has no read time-outs.
#pragma once

#include <chrono>

namespace vorlane::agent {

class Deadline final {
 public:
  Deadline(std::chrono::milliseconds total, std::chrono::milliseconds quiet);

  // Waits until `fd` has something to read (or was closed); false when time ran out, in
  // all or for the quiet bound since this call began.
  [[nodiscard]] bool waitReadable(int fd) const;

 private:
  std::chrono::steady_clock::time_point end_;
  std::chrono::milliseconds quiet_;
};

}  // namespace vorlane::agent
