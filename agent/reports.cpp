#include "reports.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "desktop/identity.h"
#include "desktop/input_engine.h"
#include "desktop/permissions.h"
#include "exe_path.h"
#include "native/native.h"
#include "paths.h"

namespace vorlane::agent {

json::Object info() {
  double x = 0, y = 0, w = 0, h = 0;
  get_cursor_pos(&x, &y);
  get_main_display_size(&w, &h);
  json::Object tcc = desktop::tccReport();
  json::Object hid = desktop::hidStatus();
  return json::Object{{"cursor", json::Object::array({x, y})},
                      {"main_display", json::Object::array({w, h})},
                      {"tcc", std::move(tcc)},
                      {"hid", std::move(hid)},
                      {"identity", desktop::agentIdentity()}};
}

json::Object nativeHealthReport() {
  return json::Object{{"ok", true},
                      {"pid", static_cast<int64_t>(::getpid())},
                      {"version", std::string(desktop::agentVersion)},
                      {"source_sha", nativeSourceSHA()},
                      {"identity", desktop::agentIdentity()}};
}

std::string digestFilePath(const std::string& executablePath) {
  std::string parent = dirName(dirName(executablePath));
  return joinPath({parent, "Resources", "native-source.sha256"});
}

std::string digestFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return "";
  std::string digest = text::trim(content.str());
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
