/*
 * Lists the directories that a later mkdir step will create below a base, and afterwards flushes
 * their parents so the new entries survive a crash. missingDirsBelow walks the relative path one
 * component at a time, and syncCreatedDirs takes that same list back once the directories exist.
 */
#include "selfupdate/new_dirs.h"

#include <set>

#include "selfupdate/durable.h"
#include "selfupdate/fs.h"
#include "selfupdate/paths.h"

namespace vorlane::selfupdate {

std::vector<std::string> missingDirsBelow(const std::string& base, const std::string& dir) {
  std::vector<std::string> missing;
  auto rel = relPath(base, dir);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return missing;
  std::string current = base;
  std::size_t start = 0;
  bool absent = false;
  // The `<=` bound lets the last component, which has no trailing slash, be joined: for rel "a/b",
  // start goes 0, then 2, then 4, which is past size 3 and ends the loop.
  while (start <= rel->size()) {
    std::size_t slash = rel->find('/', start);
    if (slash == std::string::npos) slash = rel->size();
    current = joinPath(current, std::string_view(*rel).substr(start, slash - start));
    start = slash + 1;
    if (!absent) {
      auto st = fileSystem().lstat(current);
      if (st) continue;
      if (!isNotExist(st.error())) return missing;
      absent = true;  // everything below a missing directory is missing too
    }
    missing.push_back(current);
  }
  return missing;
}

Outcome<void> syncCreatedDirs(const std::vector<std::string>& created) {
  std::set<std::string> done;
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    std::string parent = dirName(*it);
    // Each parent is synced once, deepest first, so a parent's own entry is flushed only after the
    // entries inside it.
    if (!done.insert(parent).second) continue;
    if (auto synced = syncDir(parent); !synced) return synced;
  }
  return {};
}

}  // namespace vorlane::selfupdate
