// A private scratch directory for one test, removed with everything in it afterwards, and
// small file helpers that bypass the engine's file-system seam.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vorlane::selfupdate::testing {

class ScratchDir {
 public:
  // mkdtemp overwrites the trailing XXXXXX in place, so the pattern is copied into a writable,
  // NUL-terminated buffer; on failure the process aborts rather than run a test without its
  // directory.
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlane-su-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) std::abort();
    path_ = buffer.data();
  }
  ~ScratchDir() {
    std::error_code ignored;
    // Errors during removal are swallowed so the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // Plain string joining with no normalisation, e.g. a path_ of /tmp/vorlane-su-ab12Cd and
  // "install" give /tmp/vorlane-su-ab12Cd/install.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
  // Missing parent folders are made first; an existing file is truncated.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file yields an empty string, as the failed stream reads nothing.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
  struct stat st {};
  // lstat, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t permissions(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits, e.g. 0100755 gives 0755; 0 when lstat
  // fails.
  return st.st_mode & 07777;
}

// Names in `dir` (not recursive), sorted.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error-code overload turns a missing directory into an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vorlane::selfupdate::testing
