/*
 * Owns the single process-wide State, built on first use from VORLANE_SIM_DESKTOP and
 * VORLANE_SIM_LOG and kept for the life of the process. The control functions each read or replace
 * parts of it inside withState and hand back copies. Fault checks consume FaultPlans by call name
 * or for allocations, but never while an InternalScope is open on the thread. Prompts, captures
 * and errors are remembered in memory and appended to the log file as one JSON line each.
 */
#include "native/macsim/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "native/macsim/macsim.h"
#include "native/macsim/object.h"

namespace vorlane::sim {
namespace {

// A desktop that cannot be read ends the process as any start-up failure of the agent
// does: its one line on standard error and exit status 1, not a crash. It may come on any
// thread's first framework call, so nothing is unwound on the way out.
[[noreturn]] void stopOnUnreadableDesktop(const std::string& line) {
  // _Exit skips atexit handlers and static destructors, so nothing other threads still use is torn
  // down.
  std::fprintf(stderr, "macsim: %s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The bytes of the file at `path`, or an empty optional with errno set.
std::optional<std::string> readDesktopFile(const char* path) {
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) return std::nullopt;
  std::string text;
  char buffer[64 * 1024];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
  // errno is saved before fclose, which may change it, so the caller's strerror reports the read
  // error.
  const bool failed = std::ferror(in) != 0;
  const int err = errno;
  std::fclose(in);
  if (failed) {
    errno = err;
    return std::nullopt;
  }
  return text;
}

Desktop desktopFromEnvironment() {
  const char* path = std::getenv("VORLANE_SIM_DESKTOP");
  // An empty value counts as unset and gives the default desktop.
  if (path == nullptr || path[0] == '\0') {
    return defaultDesktop();
  }
  std::optional<std::string> text = readDesktopFile(path);
  if (!text) {
    stopOnUnreadableDesktop(std::string("cannot read VORLANE_SIM_DESKTOP file ") + path + ": " +
                            std::strerror(errno));
  }
  Desktop desktop;
  if (Status parsed = parseDesktop(*text, desktop); !parsed) {
    // A test harness that names a broken desktop must hear of it, not get a default.
    stopOnUnreadableDesktop(std::string("VORLANE_SIM_DESKTOP file ") + path + ": " +
                            parsed.error().message);
  }
  return desktop;
}

int openLogFromEnvironment() {
  const char* path = std::getenv("VORLANE_SIM_LOG");
  if (path == nullptr || path[0] == '\0') {
    return -1;
  }
  // Unlike a bad desktop file, a log that cannot be opened only warns, and the process runs on
  // with fd -1 and no logging.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "macsim: cannot open VORLANE_SIM_LOG file %s: %s\n", path,
                 std::strerror(errno));
  }
  return fd;
}

// Consumes one call of a plan; true when this call is to fail.
bool consume(FaultPlan& plan) {
  // Example: after 2 and times 1 lets two calls succeed, fails the third, and lets every later one
  // succeed. A negative times never reaches zero, so once the after count is spent every call
  // fails.
  if (plan.after > 0) {
    --plan.after;
    return false;
  }
  if (plan.times == 0) {
    return false;
  }
  if (plan.times > 0) {
    --plan.times;
  }
  return true;
}

}  // namespace

State& state() {
  // Never destroyed: objects and threads may still use it while the process exits.
  static State* s = [] {
    auto* fresh = new State();
    fresh->desktop = desktopFromEnvironment();
    fresh->logFd = openLogFromEnvironment();
    return fresh;
  }();
  return *s;
}

// Answers the permission as it stood before the prompt. A prompt that grants turns the permission
// on, but a refusal never turns off one already granted.
bool showPrompt(State& s, const char* permission, bool& granted, bool promptGrants) {
  const bool before = granted;
  if (promptGrants) {
    granted = true;
  }
  s.remember(s.prompts, Prompt{permission, granted});
  nlohmann::ordered_json line = {
      {"kind", "prompt"}, {"permission", permission}, {"granted", granted}};
  appendLogLine(s, line);
  return before;
}

void appendLogLine(State& s, const nlohmann::ordered_json& line) {
  if (s.logFd < 0) {
    return;
  }
  // The replace handler substitutes invalid UTF-8 in names or text instead of throwing out of
  // dump.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  // One write per line with O_APPEND keeps lines whole between processes sharing the log.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(s.logFd, p, left);
    // An interrupted write is retried. Any other error, or a zero-byte write, drops the rest of
    // the line silently.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool allocationFails() {
  // Answers the simulation builds for itself neither consume nor trip a plan.
  if (insideSimulation()) {
    return false;
  }
  return withState(
      [](State& s) { return s.allocationFault.has_value() && consume(*s.allocationFault); });
}

bool callFails(const char* name) {
  if (insideSimulation()) {
    return false;
  }
  return withState([name](State& s) {
    auto it = s.callFaults.find(std::string_view(name));
    return it != s.callFaults.end() && consume(it->second);
  });
}

Desktop defaultDesktop() {
  Desktop d;
  // Matches the description of defaultDesktop: the first window's owner, pid 501, is focused and
  // the cursor sits at the display's centre.
  d.displays.push_back(Display{1, Rect{0, 0, 2560, 1600}, 2560, 1600, 1});
  d.windows.push_back(Window{4242, 501, "Finder", "Downloads", Rect{100, 120, 1200, 800}, 0, true});
  d.windows.push_back(
      Window{4243, 612, "Terminal", "vorlane \xe2\x80\x94 zsh", Rect{400, 300, 900, 600}, 0, true});
  d.cursor = Point{1280, 800};
  d.focusedPid = 501;
  return d;
}

// The log file and the keepHistory switch survive a reset.
void reset(const Desktop& desktop) {
  withState([&desktop](State& s) {
    s.desktop = desktop;
    s.callFaults.clear();
    s.allocationFault.reset();
    s.removedSymbols.clear();
    s.events.clear();
    s.devices.clear();
    s.reports.clear();
    s.prompts.clear();
    s.captures.clear();
    s.errors.clear();
  });
}

Desktop desktop() {
  return withState([](State& s) { return s.desktop; });
}

void setDesktop(const Desktop& desktop) {
  withState([&desktop](State& s) { s.desktop = desktop; });
}

void failCall(std::string_view name, int after, int times) {
  withState([&](State& s) { s.callFaults[std::string(name)] = FaultPlan{after, times}; });
}

void failAllocationAfter(int after, int times) {
  withState([&](State& s) { s.allocationFault = FaultPlan{after, times}; });
}

void removeSymbol(std::string_view name) {
  withState([&](State& s) { s.removedSymbols.insert(std::string(name)); });
}

void clearFaults() {
  withState([](State& s) {
    s.callFaults.clear();
    s.allocationFault.reset();
    s.removedSymbols.clear();
  });
}

void keepHistory(bool on) {
  withState([on](State& s) {
    s.keepHistory = on;
    // Assigning empty vectors, rather than clearing them, also gives back their memory.
    if (!on) {
      s.events = {};
      s.reports = {};
      s.prompts = {};
      s.captures = {};
    }
  });
}

void openLog(const std::string& path) {
  int fd = -1;
  // The file is opened before the lock is taken. A failed open leaves fd -1, so logging stops with
  // no warning.
  if (!path.empty()) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  withState([fd](State& s) {
    if (s.logFd >= 0) {
      ::close(s.logFd);
    }
    s.logFd = fd;
  });
}

std::vector<PostedEvent> events() {
  return withState([](State& s) { return s.events; });
}
std::vector<HidDevice> hidDevices() {
  return withState([](State& s) { return s.devices; });
}
std::vector<HidReport> hidReports() {
  return withState([](State& s) { return s.reports; });
}
std::vector<Prompt> prompts() {
  return withState([](State& s) { return s.prompts; });
}
std::vector<Capture> captures() {
  return withState([](State& s) { return s.captures; });
}
Point cursor() {
  return withState([](State& s) { return s.desktop.cursor; });
}
std::vector<std::string> errors() {
  return withState([](State& s) { return s.errors; });
}

// Errors are kept whatever keepHistory says, so a test sees them even with history off.
void recordError(State& s, const char* call, const char* what) {
  s.errors.push_back(std::string(call) + ": " + what);
  appendLogLine(s, nlohmann::ordered_json{{"kind", "error"}, {"call", call}, {"what", what}});
}

}  // namespace vorlane::sim

extern "C" void* vorl_sim_calloc(size_t count, size_t size) {
  // Consumes the allocation plan the same way the Create calls do.
  if (vorlane::sim::allocationFails()) {
    return nullptr;
  }
  return std::calloc(count, size);
}
