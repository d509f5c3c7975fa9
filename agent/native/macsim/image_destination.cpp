// PNG files of the simulated ImageIO, written with libpng.
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include "native/macsim/image.h"
#include "native/macsim/imageio.h"
#include "native/macsim/state.h"

// Holds a retained reference to each added image until it is destroyed, even after Finalize.
// `capacity` is the image count given to CGImageDestinationCreateWithURL.
struct VorlSimCGImageDestination final : vorlane::sim::Object {
  VorlSimCGImageDestination(std::string path, size_t capacity)
      : Object(vorlane::sim::kImageDestinationTypeId), path(std::move(path)), capacity(capacity) {}
  ~VorlSimCGImageDestination() override {
    for (CGImageRef image : images) {
      CGImageRelease(image);
    }
  }
  std::string path;
  size_t capacity;
  std::vector<CGImageRef> images;
  bool finalized = false;
};

struct VorlSimCFURL;

namespace {

// Checks the directory part of the path: "a/b" checks "a", "/x" checks "/", and a bare "x" checks
// ".".
bool parentIsFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// libpng reports errors by longjmp: this frame holds no object with a destructor, and
// everything it touches after setjmp is reached through the pointers it was given.
bool encodeRows(FILE* file, const VorlSimCGImage* image, uint8_t* row) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  // 8 bits per channel, RGBA, matching the 4-byte pixels that fillRow writes.
  png_set_IHDR(png, info, static_cast<png_uint_32>(image->width),
               static_cast<png_uint_32>(image->height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (size_t y = 0; y < image->height; ++y) {
    image->fillRow(y, row);
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Writes next to the target and renames over it, so a failure never leaves a partial or
// empty file at the path.
bool writePng(const std::string& path, const VorlSimCGImage& image) {
  if (image.width == 0 || image.height == 0) {
    return false;  // a PNG has no form for an image without pixels
  }
  // The pid and a process-wide counter give each attempt a distinct temporary name; "x" opens it
  // only if it does not already exist.
  static std::atomic<unsigned> counter{0};
  std::string temp =
      path + ".macsim-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  FILE* file = std::fopen(temp.c_str(), "wbx");
  if (file == nullptr) {
    return false;
  }
  std::vector<uint8_t> row(image.width * 4);
  bool ok = encodeRows(file, &image, row.data());
  // Both flush and close are checked even after an encoding failure, so late write errors also
  // count as failure.
  ok = (std::fflush(file) == 0) && ok;
  ok = (std::fclose(file) == 0) && ok;
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) {
    return true;
  }
  std::remove(temp.c_str());
  return false;
}

std::string urlPath(CFURLRef url) {
  std::vector<UInt8> buffer(4096);
  // Tries 4096 bytes and doubles on each failure; after a 2 MiB attempt fails, it gives up with an
  // empty path.
  while (!CFURLGetFileSystemRepresentation(url, 1, buffer.data(), CFIndex(buffer.size()))) {
    if (buffer.size() > (1u << 20)) {
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::string(reinterpret_cast<const char*>(buffer.data()));
}

}  // namespace

extern "C" {

CFTypeID CGImageDestinationGetTypeID(void) { return vorlane::sim::kImageDestinationTypeId; }

CGImageDestinationRef CGImageDestinationCreateWithURL(CFURLRef url, CFStringRef type, size_t count,
                                                      CFDictionaryRef) {
  // Only a CFURL and exactly "public.png" are accepted, and a count of zero is refused.
  if (url == nullptr || type == nullptr || count == 0 ||
      vorlane::sim::callFails("CGImageDestinationCreateWithURL") ||
      CFGetTypeID(url) != CFURLGetTypeID() || !CFEqual(type, CFSTR("public.png"))) {
    return nullptr;
  }
  std::string path = urlPath(url);
  if (path.empty() || !parentIsFolder(path)) {
    return nullptr;
  }
  return vorlane::sim::create<VorlSimCGImageDestination>(std::move(path), count);
}

void CGImageDestinationAddImage(CGImageDestinationRef idst, CGImageRef image, CFDictionaryRef) {
  auto& d = vorlane::sim::lookupAs<VorlSimCGImageDestination>(idst, "CGImageDestinationAddImage");
  (void)vorlane::sim::lookupAs<VorlSimCGImage>(image, "CGImageDestinationAddImage");
  // Images beyond the declared count, or added after Finalize, are dropped without an error.
  if (d.finalized || d.images.size() >= d.capacity) {
    return;  // ImageIO only complains on the console
  }
  d.images.push_back(CGImageRetain(image));
}

bool CGImageDestinationFinalize(CGImageDestinationRef idst) {
  using namespace vorlane::sim;
  auto& d = lookupAs<VorlSimCGImageDestination>(idst, "CGImageDestinationFinalize");
  if (d.finalized) {
    return false;
  }
  // Set before the outcome is known, so any later call returns false, even after a failed write.
  d.finalized = true;
  // Succeeds only with exactly one image; if the count differs, callFails is never consulted and
  // nothing is written.
  bool ok = d.images.size() == 1 && !callFails("CGImageDestinationFinalize") &&
            writePng(d.path, lookupAs<VorlSimCGImage>(d.images[0], "CGImageDestinationFinalize"));
  withState([&](State& s) {
    nlohmann::ordered_json line = {{"kind", "png"}, {"path", d.path}, {"ok", ok}};
    if (ok) {
      const auto& image = lookupAs<VorlSimCGImage>(d.images[0], "CGImageDestinationFinalize");
      line["width"] = image.width;
      line["height"] = image.height;
    }
    appendLogLine(s, line);
  });
  return ok;
}

}  // extern "C"
