// The service's room for open descriptors. Every open connection holds one, and none ever
// times out, so the soft limit a process is started with bounds how many clients can be
// served at once: launchd starts an agent with 256, which 256 idle local connections
// would fill, and then nobody else gets an answer until they go.
#pragma once

namespace vorlane::agent {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard one; on macOS to
// no more than the smallest of the hard limit, OPEN_MAX and the kernel's per-process bound
// (sysctl kern.maxfilesperproc), the most setrlimit() takes there. A soft limit that is
// already as high is left alone, and so is one that cannot be raised: the service then runs
// with what it was given. Call before the first connection is taken.
void raiseDescriptorLimit() noexcept;

}  // namespace vorlane::agent
