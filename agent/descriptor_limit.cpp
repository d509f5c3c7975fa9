#include "descriptor_limit.h"

#include <sys/resource.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <climits>

namespace vorlane::agent {
namespace {

#if defined(__APPLE__)
// The kernel's own bound for one process (setrlimit() refuses a soft limit above it with
// EINVAL); 0 when it cannot be read.
rlim_t maxFilesPerProcess() noexcept {
  int value = 0;
  size_t size = sizeof value;
  if (::sysctlbyname("kern.maxfilesperproc", &value, &size, nullptr, 0) != 0) return 0;
  if (size != sizeof value || value <= 0) return 0;
  return static_cast<rlim_t>(value);
}
#endif

}  // namespace

void raiseDescriptorLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max;
#if defined(__APPLE__)
  // An unlimited hard limit included: a higher soft one is refused with EINVAL.
  if (wanted > OPEN_MAX) wanted = OPEN_MAX;
  const rlim_t perProcess = maxFilesPerProcess();
  if (perProcess != 0 && wanted > perProcess) wanted = perProcess;
#endif
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace vorlane::agent
