// Child processes through posix_spawn: no shell, no fork of a large multi-threaded
// process, and the descriptor plumbing fixed in one place.
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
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

// Starts the child with stdin from `stdinFd` (or /dev/null when -1) and stdout into
// `stdoutFd`, stderr inherited or /dev/null; every other descriptor is closed in the child.
Result<pid_t> spawn(const ProcessRequest& request, int stdinFd, int stdoutFd) {
  SpawnSetup setup;
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, stdinFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, stdoutFd, STDOUT_FILENO);
  if (request.discardStderr) {
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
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

// Feeds `input` to `inFd` while draining `outFd` into `output`, until the child has
// closed its stdout. A child that stops reading early only ends the feeding.
Status pump(Fd& inFd, Fd& outFd, std::string_view input, std::string& output) {
  std::size_t written = 0;
  if (inFd.get() >= 0) {
    ::fcntl(inFd.get(), F_SETFL, ::fcntl(inFd.get(), F_GETFL) | O_NONBLOCK);
    if (input.empty()) inFd.reset();
  }
  char buf[65536];
  while (outFd.get() >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = {outFd.get(), POLLIN, 0};
    if (inFd.get() >= 0) fds[count++] = {inFd.get(), POLLOUT, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("poll: " + errnoText(errno));
    }
    if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const std::size_t chunk = std::min<std::size_t>(input.size() - written, 65536);
      const ssize_t n = ::write(inFd.get(), input.data() + written, chunk);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        if (written == input.size()) inFd.reset();
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        inFd.reset();  // EPIPE: the child no longer reads its input
      }
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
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
  inFd.reset();
  return {};
}

Status waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("wait: " + errnoText(errno));
  }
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
  if (auto st = makePipe(outRead, outWrite); !st) return std::unexpected(st.error());

  auto pid = spawn(request, inRead.get(), outWrite.get());
  if (!pid) return std::unexpected(pid.error());
  // Our copies of the child's ends must go, or the reads below would never see EOF.
  inRead.reset();
  outWrite.reset();

  std::string output;
  const Status pumped =
      pump(inWrite, outRead, request.stdinData ? *request.stdinData : std::string_view{}, output);
  if (!pumped) {
    // Nothing more can be read; make sure the child does not outlive us unreaped.
    ::kill(*pid, SIGKILL);
  }
  const Status waited = waitFor(*pid);
  if (!pumped) return std::unexpected(pumped.error());
  if (!waited) return std::unexpected(waited.error());
  return output;
}

ProcessRunner& systemProcessRunner() {
  static SystemProcessRunner runner;
  return runner;
}

}  // namespace vorlane
