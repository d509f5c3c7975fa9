#include "http/read_deadline.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace vorlane::agent {

Deadline::Deadline(std::chrono::milliseconds total, std::chrono::milliseconds quiet)
    : end_(std::chrono::steady_clock::now() + total), quiet_(quiet) {}

bool Deadline::waitReadable(int fd) const {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, quiet_).count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace vorlane::agent
