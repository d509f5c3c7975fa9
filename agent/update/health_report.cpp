/*
 * Builds the health report of the running build: process id, version, identity and a source digest
 * that nativeSourceSHA reads afresh on each call. The executable's path gives the digest file's
 * place, and digestFromFile reads that file and accepts only a well-formed digest.
 */
#include "update/health_report.h"

#include <unistd.h>

#include <fcntl.h>
#include <cctype>
#include <cerrno>
#include <optional>

#include "base/text.h"
#include "desktop/identity.h"
#include "exe_path.h"
#include "paths.h"

namespace vorlane::agent {

json::Object nativeHealthReport() {
  return json::Object{{"ok", true},
                      {"pid", static_cast<int64_t>(::getpid())},
                      {"version", std::string(desktop::agentVersion)},
                      {"source_sha", nativeSourceSHA()},
                      {"identity", desktop::agentIdentity()}};
}

std::string digestFilePath(const std::string& executablePath) {
  // Two folders above the executable: for ".../Contents/MacOS/agent" the file is
  // ".../Contents/Resources/native-source.sha256".
  std::string parent = dirName(dirName(executablePath));
  return joinPath({parent, "Resources", "native-source.sha256"});
}

std::string digestFromFile(const std::string& path) {
  // Read with plain descriptors: every "/health" request comes here, and the stream
  // library's fopen takes a process-wide lock that serialised concurrent reports.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      if (n < 0) content.clear();
      break;
    }
  }
  ::close(fd);
  std::string digest = text::trim(content);
  // Trimmed first, so a trailing newline still leaves exactly 64 hex digits.
  if (digest.size() != 64) return "";
  for (char c : digest) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
  }
  return text::toLowerAscii(digest);
}

std::string nativeSourceSHA() {
  std::optional<std::string> exe = executablePath();
  if (!exe) return "";
  return digestFromFile(digestFilePath(*exe));
}

}  // namespace vorlane::agent
