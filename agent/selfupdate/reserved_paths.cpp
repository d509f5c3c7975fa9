#include "selfupdate/reserved_paths.h"

#include <string>

#include "base/text.h"

namespace vorlane::selfupdate {

bool isReservedPath(std::string_view rel) {
  std::string lower = text::toLowerAscii(rel);
  std::string_view top = std::string_view(lower).substr(0, lower.find('/'));
  return top.starts_with(".selfupdate-") || lower == "manifest.json" || lower == ".absent.json";
}

Outcome<void> checkReservedPaths(const Manifest& m) {
  for (const ManifestFile& f : m.Files) {
    if (isReservedPath(normalizeRelPath(f.Path))) {
      return engineError("file entry " + text::quote(f.Path) +
                         " collides with the updater's own files");
    }
  }
  return {};
}

}  // namespace vorlane::selfupdate
