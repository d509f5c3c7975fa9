// A sandbox for the update integration tests: an install root, a folder of payloads
// outside it, and signed manifests written as files, with a configuration that trusts
// them.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/temp_dir.h"
#include "base/json.h"
#include "config.h"
#include "selfupdate/manifest.h"
#include "selfupdate/signature.h"
#include "selfupdate/support/read_record.h"

namespace vorlane::agent::testing {

inline constexpr const char* kTestKey = "agent-test-signing-key";
inline constexpr const char* kTestTarget = "macos-arm64";

inline void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class UpdateSandbox {
 public:
  UpdateSandbox() {
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(payloads());
  }

  [[nodiscard]] std::string root() const { return dir_ / "install"; }
  [[nodiscard]] std::string payloads() const { return dir_ / "payloads"; }
  [[nodiscard]] std::string manifestPath() const { return dir_ / "manifest.json"; }
  [[nodiscard]] std::string statePath() const { return root() + "/.selfupdate-state.json"; }

  // Trusts this sandbox's manifests; self-update on, checking every second.
  [[nodiscard]] Config config() const {
    Config c;
    c.selfupdateManifestURL = manifestPath();
    c.selfupdateHMACKey = kTestKey;
    c.selfupdateChannel = "stable";
    c.selfupdateTarget = kTestTarget;
    c.selfupdateEnabled = true;
    c.selfupdateIntervalS = 1;
    return c;
  }

  // A payload file holding `content`, listed under `rel`.
  selfupdate::ManifestFile payload(const std::string& rel, const std::string& content) {
    const std::string source = payloads() + "/" + std::to_string(counter_++);
    writeFile(source, content);
    return selfupdate::ManifestFile{rel, *selfupdate::sha256Hex(content), source,
                                    static_cast<int64_t>(content.size()), true};
  }

  // Signs the manifest with `key` (kTestKey unless given) and writes it to manifestPath().
  std::string writeManifest(const std::string& version, std::vector<selfupdate::ManifestFile> files,
                            const std::string& key = kTestKey) {
    selfupdate::Manifest m{version, "stable", kTestTarget, "", std::move(files)};
    m.Signature = *selfupdate::SignManifest(m, key);
    writeFile(manifestPath(), *json::encode(selfupdate::manifestRecord(m)));
    return manifestPath();
  }

 private:
  TempDir dir_;
  int counter_ = 0;
};

}  // namespace vorlane::agent::testing
