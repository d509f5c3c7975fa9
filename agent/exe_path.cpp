#include "exe_path.h"

#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <sys/auxv.h>
#endif

#include <climits>
#include <vector>

#include "paths.h"

namespace vorlane::agent {
namespace {

struct Startup {
  std::string dir;
  std::string argv0;
};

Startup& startup() {
  static Startup value;
  return value;
}

std::optional<std::string> reportedPath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return std::string(buf.data());
#else
  // The path as the program was executed, before the kernel resolves any link.
  const char* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (execfn == nullptr || *execfn == '\0') return std::nullopt;
  return std::string(execfn);
#endif
}

}  // namespace

void captureStartup(const char* argv0) {
  std::vector<char> buf(PATH_MAX + 1, '\0');
  if (::getcwd(buf.data(), buf.size()) != nullptr) startup().dir = buf.data();
  if (argv0 != nullptr) startup().argv0 = argv0;
}

const std::string& startupArgv0() { return startup().argv0; }

std::optional<std::string> absoluteAgainst(const std::string& path, const std::string& startDir) {
  if (path.empty()) return std::nullopt;
  if (path.front() == '/') return cleanPath(path);
  if (startDir.empty()) return std::nullopt;
  return joinPath({startDir, path});
}

std::optional<std::string> executablePath() {
  std::optional<std::string> reported = reportedPath();
  if (!reported) return std::nullopt;
  return absoluteAgainst(*reported, startup().dir);
}

}  // namespace vorlane::agent
