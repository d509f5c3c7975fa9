// A sandbox for stage, apply and rollback tests: an install root with an old tree, a
// payload folder with the new files, a folder outside the root that must never change, and
// a signed manifest that replaces some files and adds others in new nested folders.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "selfupdate/apply.h"
#include "selfupdate/manifest.h"
#include "selfupdate/rollback.h"
#include "selfupdate/signature.h"
#include "selfupdate/staging.h"
#include "selfupdate/state.h"
#include "selfupdate/support/read_record.h"
#include "selfupdate/support/scratch_dir.h"

namespace vorlane::selfupdate::testing {

inline constexpr const char* kKey = "test-signing-key";
inline constexpr const char* kChannel = "stable";
inline constexpr const char* kTarget = "macos-arm64";

struct FileImage {
  std::string content;
  mode_t mode = 0;
  bool operator==(const FileImage&) const = default;
};
using TreeImage = std::map<std::string, FileImage>;

// Regular files below `dir`, by relative path. With `liveOnly`, the updater's own top-level
// names (".selfupdate-*") and the JSON temporaries a killed writer may leave beside a record
// (".tmp-" names, kept by design) are skipped.
inline TreeImage snapshot(const std::string& dir, bool liveOnly) {
  TreeImage image;
  std::error_code ec;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (liveOnly && rel.starts_with(".selfupdate-")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->is_symlink()) continue;
    std::string name = it->path().filename().string();
    if (liveOnly && name.find(".tmp-") != std::string::npos) continue;
    image[rel] = FileImage{readFile(it->path().string()), permissions(it->path().string())};
  }
  return image;
}

struct Entry {
  std::string path;     // as written in the manifest
  std::string content;  // new content
};

inline Manifest signedManifest(const std::string& version, const std::vector<Entry>& entries,
                               const std::string& payloadDir) {
  Manifest m;
  m.Version = version;
  m.Channel = kChannel;
  m.Target = kTarget;
  int n = 0;
  for (const Entry& e : entries) {
    std::string src = payloadDir + "/p" + std::to_string(n++) + "-" + version;
    writeFile(src, e.content);
    m.Files.push_back(ManifestFile{e.path, *sha256Hex(e.content), n % 2 ? "file://" + src : src,
                                   static_cast<int64_t>(e.content.size()), true});
  }
  m.Signature = *SignManifest(m, kKey);
  return m;
}

class UpdateSandbox {
 public:
  UpdateSandbox() {
    writeFile(root() + "/agent", "old agent binary");
    ::chmod((root() + "/agent").c_str(), 0755);
    writeFile(root() + "/lib/core.dylib", "old core library");
    ::chmod((root() + "/lib/core.dylib").c_str(), 0640);
    writeFile(root() + "/Resources/deep/nested/data.txt", "old data");
    writeFile(root() + "/keep.txt", "not in any manifest");
    writeFile(outside() + "/neighbour.txt", "outside the install root");
    oldTree_ = snapshot(root(), true);
  }

  std::string root() const { return dir_ / "install"; }
  std::string payloads() const { return dir_ / "payloads"; }
  std::string outside() const { return dir_ / "outside"; }
  const TreeImage& oldTree() const { return oldTree_; }

  // Replaces two files, adds two in new folders (one of them three levels deep).
  std::vector<Entry> defaultEntries() const {
    return {{"agent", "new agent binary, longer"},
            {"lib/core.dylib", "new core"},
            {"Resources/deep/nested/new.txt", "a new resource"},
            {"plugins/extra/deeper/new.bin", "a new plugin"}};
  }

  Manifest manifest(const std::string& version = "1.2.0") {
    return signedManifest(version, defaultEntries(), payloads());
  }

  // The old tree with the manifest's files laid over it, modes as apply gives them.
  TreeImage newTree(const Manifest& m) const {
    TreeImage image = oldTree_;
    for (const Entry& e : defaultEntries()) {
      (void)m;
      auto old = oldTree_.find(e.path);
      mode_t mode = old != oldTree_.end() ? old->second.mode : stagedMode();
      image[e.path] = FileImage{e.content, mode};
    }
    return image;
  }

  TreeImage outsideImage() const {
    TreeImage image = snapshot(outside(), false);
    for (auto& [k, v] : snapshot(payloads(), false)) image["payloads/" + k] = v;
    return image;
  }

  static mode_t stagedMode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
  }

  Outcome<StageResult> stage(const Manifest& m) {
    return StageTrustedUpdate(m, root(), "", std::chrono::seconds(30), kKey, kChannel, kTarget);
  }
  Outcome<ApplyResult> apply() {
    return ApplyStagedUpdate(root(), kKey, kChannel, kTarget, "launchd");
  }
  Outcome<std::vector<std::string>> rollback() {
    return RollbackUpdate(root(), kKey, kChannel, kTarget, "launchd");
  }
  std::optional<State> state() const { return testing::readRecord(root()); }

 private:
  ScratchDir dir_;
  TreeImage oldTree_;
};

}  // namespace vorlane::selfupdate::testing
