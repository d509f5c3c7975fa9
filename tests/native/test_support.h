// Shared helpers of the bridge tests: a private temporary folder, PNG decoding with
// libpng, a simulated desktop of two displays, and the fixtures that give each test a
// fresh simulation (and, for the devices, a fresh input state).
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "native/hid_devices.h"
#include "native/macsim/sim_control.h"

namespace vorlane::native::testing {

class TempDir final {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "native-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }
  [[nodiscard]] const std::string& path() const { return path_; }
  // Names in the folder, to show that a failed write left nothing (not even a temporary).
  [[nodiscard]] std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

 private:
  std::string path_;
};

struct Png {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // 4 bytes per pixel, rows top to bottom

  [[nodiscard]] uint32_t pixel(uint32_t x, uint32_t y) const {
    const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
    return sim::rgba(p[0], p[1], p[2], p[3]);
  }
};

// Decodes a PNG file as RGBA; nothing when it is missing or not a PNG.
inline std::optional<Png> readPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  Png out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Display 1: 800x600 points at scale 1 at the origin; display 2: 640x480 points at
// scale 2 to its right.
inline sim::Desktop twoDisplays() {
  sim::Desktop d = sim::defaultDesktop();
  d.displays = {sim::Display{1, sim::Rect{0, 0, 800, 600}, 800, 600, 1},
                sim::Display{2, sim::Rect{800, 0, 640, 480}, 1280, 960, 2}};
  return d;
}

// A fresh default desktop for each test, which must leave no framework object alive.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    live_ = sim::liveObjects();
  }
  void TearDown() override {
    EXPECT_EQ(sim::liveObjects(), live_);
    EXPECT_EQ(sim::errors(), std::vector<std::string>{});
    sim::reset();
  }
  size_t live_ = 0;
};

// No devices and a fresh default desktop for each test; baseline_ is the live object count
// before any device was made.
class HidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetInputStateForTesting();
    sim::reset();
    baseline_ = sim::liveObjects();
  }
  void TearDown() override {
    resetInputStateForTesting();
    // A rule of the platform broken on the way (a device released too early) fails here.
    EXPECT_EQ(sim::errors(), std::vector<std::string>{});
    sim::clearFaults();
  }

  static std::vector<sim::HidDevice> liveDevices() {
    std::vector<sim::HidDevice> out;
    for (const sim::HidDevice& d : sim::hidDevices()) {
      if (!d.released) out.push_back(d);
    }
    return out;
  }

  size_t baseline_ = 0;
};

}  // namespace vorlane::native::testing
