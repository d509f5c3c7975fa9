#include "selfupdate/same_entry.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/text.h"
#include "selfupdate/fs.h"
#include "selfupdate/name_fold.h"
#include "selfupdate/paths.h"

namespace vorlane::selfupdate {

namespace {

using Identity = std::pair<uint64_t, uint64_t>;  // device, inode

// A folder entry: the folder's identity and the name the folder lists.
using EntryKey = std::tuple<uint64_t, uint64_t, std::string>;

// The folders listed so far, each read once.
class Folders {
 public:
  // The entry `path` names; nothing when its folder cannot be read or lists no name that is,
  // or folds with, the path's last name.
  std::optional<EntryKey> entryOf(const std::string& path);

 private:
  struct Listing {
    bool read = false;
    std::vector<std::string> names;  // sorted
    bool foldedMade = false;
    std::map<std::string, std::string> byFolded;  // folded name -> listed name; "" if several
  };
  static void makeFolded(Listing& listing);

  std::map<Identity, Listing> listings_;
};

void Folders::makeFolded(Listing& listing) {
  listing.foldedMade = true;
  for (const std::string& name : listing.names) {
    auto [it, added] = listing.byFolded.try_emplace(foldedName(name), name);
    if (!added) it->second.clear();
  }
}

std::optional<EntryKey> Folders::entryOf(const std::string& path) {
  FileSystem& fs = fileSystem();
  const std::string folder = dirName(path);
  // Followed: a path through a link to another folder lies in that folder.
  auto st = fs.stat(folder);
  if (!st) return std::nullopt;
  auto [it, added] = listings_.try_emplace(Identity{st->device, st->inode});
  Listing& listing = it->second;
  if (added) {
    if (auto entries = fs.readDir(folder)) {
      listing.read = true;
      listing.names.reserve(entries->size());
      for (DirEntry& entry : *entries) listing.names.push_back(std::move(entry.name));
      std::sort(listing.names.begin(), listing.names.end());
    }
  }
  if (!listing.read) return std::nullopt;
  std::string name = baseName(path);
  if (!std::binary_search(listing.names.begin(), listing.names.end(), name)) {
    if (!listing.foldedMade) makeFolded(listing);
    auto found = listing.byFolded.find(foldedName(name));
    if (found == listing.byFolded.end() || found->second.empty()) return std::nullopt;
    name = found->second;
  }
  return EntryKey{st->device, st->inode, std::move(name)};
}

}  // namespace

Outcome<void> refuseNamesOfOneEntry(const std::string& realRoot, const std::string& stagingDir,
                                    const Manifest& m) {
  FileSystem& fs = fileSystem();
  struct FirstName {
    std::size_t index;
    const std::string* tree;
    bool claimed = false;
  };
  std::map<Identity, FirstName> files;
  std::map<EntryKey, std::size_t> entries;
  Folders folders;
  auto pathOf = [&](std::size_t i, const std::string& tree) {
    return joinPath(tree, normalizeRelPath(m.Files[i].Path));
  };
  // Takes the folder entry that entry `i` names in `tree` for it; the entry that had it
  // already, or `other` when it cannot be told which folder entry it is.
  auto claim = [&](std::size_t i, const std::string& tree,
                   std::size_t other) -> std::optional<std::size_t> {
    auto key = folders.entryOf(pathOf(i, tree));
    if (!key) return other;
    auto [it, added] = entries.try_emplace(std::move(*key), i);
    if (!added && it->second != i) return it->second;
    return std::nullopt;
  };
  auto refusal = [&](std::size_t a, std::size_t b) {
    if (b < a) std::swap(a, b);
    return engineError("apply refused: manifest entries " +
                       text::clip(normalizeRelPath(m.Files[a].Path)) + " and " +
                       text::clip(normalizeRelPath(m.Files[b].Path)) + " reach one file on disk");
  };
  for (std::size_t i = 0; i < m.Files.size(); ++i) {
    for (const std::string* tree : {&stagingDir, &realRoot}) {
      auto st = fs.lstat(pathOf(i, *tree));
      if (!st) continue;
      auto [known, added] = files.try_emplace(Identity{st->device, st->inode}, FirstName{i, tree});
      FirstName& first = known->second;
      if (added || first.index == i) continue;
      // Two names of one file: two folder entries (hard links) are two files for a swap.
      if (!first.claimed) {
        first.claimed = true;
        if (auto other = claim(first.index, *first.tree, i)) return refusal(*other, first.index);
      }
      if (auto other = claim(i, *tree, first.index)) return refusal(*other, i);
    }
  }
  return {};
}

}  // namespace vorlane::selfupdate
