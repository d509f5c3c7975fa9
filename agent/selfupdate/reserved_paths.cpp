/*
 * Decides whether a manifest entry names one of the updater's own places, comparing the path as
 * foldedName() folds it; checkReservedPaths applies that test to each entry and stops at the first
 * hit.
 */
#include "selfupdate/reserved_paths.h"

#include <string>

#include "base/text.h"
#include "selfupdate/name_fold.h"

namespace vorlane::selfupdate {

bool isReservedPath(std::string_view rel) {
  const std::string key = foldedName(rel);
  // Only the top-level component gets the prefix test, and the two file names are reserved only at
  // the top.
  std::string_view top = std::string_view(key).substr(0, key.find('/'));
  return top.starts_with(".selfupdate-") || key == "manifest.json" || key == ".absent.json";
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
