// Child processes through posix_spawn: no shell, no fork of a large multi-threaded
// process, and the descriptor plumbing fixed in one place.
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

extern char** environ;

namespace vorlane {
namespace {

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the message, possibly not in buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return lowerAscii(strerror_r(err, buf, sizeof buf));
#else
  if (strerror_r(err, buf, sizeof buf) != 0) return "errno " + std::to_string(err);
  return lowerAscii(buf);
#endif
}

std::string signalText(int sig) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  if (const char* d = sigdescr_np(sig)) return lowerAscii(d);
#else
  if (sig == SIGKILL) return "killed";
  if (sig == SIGTERM) return "terminated";
#endif
  return "signal " + std::to_string(sig);
}

// Writing into a pipe whose reader has gone must fail with EPIPE instead of killing
// the agent. The children get the default action back (see spawn()).
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Owns a descriptor; closing twice is impossible by construction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Status makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
#ifdef __APPLE__
  // No pipe2 there; POSIX_SPAWN_CLOEXEC_DEFAULT keeps the children safe regardless.
  if (::pipe(fds) != 0) return fail("pipe: " + errnoText(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
#endif
  readEnd.adopt(fds[0]);
  writeEnd.adopt(fds[1]);
  return {};
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts the child with stdin from `stdinFd` and stdout into `stdoutFd` (either /dev/null
// when -1), stderr inherited or /dev/null; every other descriptor is closed in the child.
Result<pid_t> spawn(const ProcessRequest& request, int stdinFd, int stdoutFd) {
  SpawnSetup setup;
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, stdinFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, stdoutFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (request.discardStderr) {
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
#ifdef __APPLE__
  else if (::fcntl(STDERR_FILENO, F_GETFD) != -1) {
    // POSIX_SPAWN_CLOEXEC_DEFAULT below closes every descriptor that no action names, so
    // the inherited standard error must be named. An agent started without one has none
    // to pass on; naming it anyway would make the start fail.
    posix_spawn_file_actions_addinherit_np(&setup.actions, STDERR_FILENO);
  }
#endif
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened elsewhere without close-on-exec must not leak either.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.path.c_str()));
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int err =
      ::posix_spawn(&pid, request.path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (err != 0) return fail("fork/exec " + request.path + ": " + errnoText(err));
  return pid;
}

// The child of one run; reaped exactly once, by whichever wait sees its exit first.
// A failed wait also counts as reaped: the pid may no longer be ours to wait for or kill.
struct Child {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
};

// Without blocking: whether the child has exited (it is then reaped).
Result<bool> hasExited(Child& child) {
  while (!child.reaped) {
    const pid_t r = ::waitpid(child.pid, &child.status, WNOHANG);
    if (r == 0) return false;
    if (r == child.pid) {
      child.reaped = true;
    } else if (errno != EINTR) {
      child.reaped = true;
      return fail("wait: " + errnoText(errno));
    }
  }
  return true;
}

Status reap(Child& child) {
  while (!child.reaped) {
    if (::waitpid(child.pid, &child.status, 0) == child.pid) {
      child.reaped = true;
    } else if (errno != EINTR) {
      child.reaped = true;
      return fail("wait: " + errnoText(errno));
    }
  }
  return {};
}

Status exitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string message = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) message += " (core dumped)";
    return fail(message);
  }
  return fail("unexpected wait status " + std::to_string(status));
}

// Reads what the pipe holds now and closes it. Once the child has exited that is all it
// wrote, while a process it left behind could go on writing for ever.
Status drainHeld(Fd& outFd, std::string& output) {
  int held = 0;
  if (::ioctl(outFd.get(), FIONREAD, &held) != 0) return fail("ioctl: " + errnoText(errno));
  char buf[65536];
  for (std::size_t left = held > 0 ? static_cast<std::size_t>(held) : 0; left > 0;) {
    const ssize_t n = ::read(outFd.get(), buf, std::min(left, sizeof buf));
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
      left -= static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      return fail("read: " + errnoText(errno));
    }
  }
  outFd.reset();
  return {};
}

// How long the pipes may stay quiet before the child is checked for an exit that closed
// nothing, because a process it started still holds them.
constexpr int kExitCheckMs = 20;

// Feeds `input` to `inFd` while draining `outFd` into `output` (either may be closed
// from the start), until both are done or the child has exited. A child that stops
// reading early only ends the feeding.
Status pump(Child& child, Fd& inFd, Fd& outFd, std::string_view input, std::string& output) {
  std::size_t written = 0;
  if (inFd.get() >= 0) {
    ::fcntl(inFd.get(), F_SETFL, ::fcntl(inFd.get(), F_GETFL) | O_NONBLOCK);
    if (input.empty()) inFd.reset();
  }
  char buf[65536];
  while (inFd.get() >= 0 || outFd.get() >= 0) {
    Result<bool> exited = hasExited(child);
    if (!exited) return std::unexpected(exited.error());
    if (*exited) {
      inFd.reset();
      return outFd.get() >= 0 ? drainHeld(outFd, output) : Status{};
    }
    pollfd fds[2];
    nfds_t count = 0;
    pollfd* out = nullptr;
    pollfd* in = nullptr;
    if (outFd.get() >= 0) {
      fds[count] = {outFd.get(), POLLIN, 0};
      out = &fds[count++];
    }
    if (inFd.get() >= 0) {
      fds[count] = {inFd.get(), POLLOUT, 0};
      in = &fds[count++];
    }
    if (::poll(fds, count, kExitCheckMs) < 0) {
      if (errno == EINTR) continue;
      return fail("poll: " + errnoText(errno));
    }
    if (in != nullptr && (in->revents & (POLLOUT | POLLERR | POLLHUP))) {
      const std::size_t chunk = std::min<std::size_t>(input.size() - written, 65536);
      const ssize_t n = ::write(inFd.get(), input.data() + written, chunk);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        if (written == input.size()) inFd.reset();
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        inFd.reset();  // EPIPE: the child no longer reads its input
      }
    }
    if (out != nullptr && (out->revents & (POLLIN | POLLERR | POLLHUP))) {
      const ssize_t n = ::read(outFd.get(), buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        outFd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return fail("read: " + errnoText(errno));
      }
    }
  }
  return {};
}

class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<std::string> run(const ProcessRequest& request) override { return runProcess(request); }
};

}  // namespace

Result<std::string> runProcess(const ProcessRequest& request) {
  if (request.path.empty() || request.path[0] != '/') {
    return fail("fork/exec " + request.path + ": path is not absolute");
  }
  // A NUL would silently cut an argument short and change what the program is told.
  const auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (hasNul(request.path) || std::any_of(request.args.begin(), request.args.end(), hasNul)) {
    return fail("fork/exec " + request.path + ": invalid argument");
  }
  ignoreSigpipe();
  Fd inRead, inWrite, outRead, outWrite;
  if (request.stdinData) {
    if (auto st = makePipe(inRead, inWrite); !st) return std::unexpected(st.error());
  }
  if (!request.discardStdout) {
    if (auto st = makePipe(outRead, outWrite); !st) return std::unexpected(st.error());
  }

  auto pid = spawn(request, inRead.get(), outWrite.get());
  if (!pid) return std::unexpected(pid.error());
  // Our copies of the child's ends must go, or the reads below would never see EOF.
  inRead.reset();
  outWrite.reset();

  Child child{*pid};
  std::string output;
  const Status pumped = pump(child, inWrite, outRead,
                             request.stdinData ? *request.stdinData : std::string_view{}, output);
  if (!pumped && !child.reaped) {
    // Nothing more can be read; make sure the child does not outlive us unreaped.
    ::kill(child.pid, SIGKILL);
  }
  const Status waited = reap(child);
  if (!pumped) return std::unexpected(pumped.error());
  if (!waited) return std::unexpected(waited.error());
  if (Status st = exitStatus(child.status); !st) return std::unexpected(st.error());
  return output;
}

ProcessRunner& systemProcessRunner() {
  static SystemProcessRunner runner;
  return runner;
}

}  // namespace vorlane
