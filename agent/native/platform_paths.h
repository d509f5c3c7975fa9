// Where the agent finds the platform's fixed paths ("/usr/bin/open", "/usr/sbin/diskutil",
// "/usr/bin/plutil", "/Volumes"). On a Mac each path is itself. Elsewhere the programs
// and volumes of the simulated desktop live under the folder named by VORLANE_SIM_ROOT,
// so the answer is that folder joined with the path; with the variable unset or empty
// the answer is a path that does not exist, so the real programs are never run here.
// Portable (no platform header), pure apart from reading the environment on each call;
// safe from any thread as long as nobody changes the environment meanwhile.
#ifndef VORLANE_NATIVE_PLATFORM_PATHS_H
#define VORLANE_NATIVE_PLATFORM_PATHS_H

#include <cstdlib>
#include <string>
#include <string_view>

namespace vorlane::sim {

// No folder of that name exists: a stand-in that every lookup under it misses.
inline constexpr std::string_view kMissingSimRoot = "/nonexistent/vorlane-sim-root-unset";

[[nodiscard]] inline std::string platformPath(std::string_view fixedPath) {
#ifdef __APPLE__
  return std::string(fixedPath);
#else
  const char* root = std::getenv("VORLANE_SIM_ROOT");
  std::string joined(root != nullptr && root[0] != '\0' ? std::string_view(root) : kMissingSimRoot);
  while (!joined.empty() && joined.back() == '/') {
    joined.pop_back();
  }
  if (fixedPath.empty() || fixedPath.front() != '/') {
    joined.push_back('/');
  }
  joined.append(fixedPath);
  return joined;
#endif
}

}  // namespace vorlane::sim

#endif
