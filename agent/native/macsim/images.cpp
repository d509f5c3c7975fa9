// Window-server images of the simulated desktop: the pixel patterns, the window-image
// function (reached only through the run-time symbol table) and image lifetime.
#include <cmath>

#include "native/macsim/image.h"
#include "native/macsim/state.h"

namespace vorlane::sim {
namespace {

// Pixels of one image may not exceed this; a larger request gets no image, as a window
// server that cannot allocate the bitmap would answer.
constexpr double kMaxImagePixels = double(1u << 28);
constexpr double kMaxImageSide = 65535;

const Display* displayAt(const std::vector<Display>& displays, double gx, double gy) {
  for (const auto& d : displays) {
    if (gx >= d.bounds.x && gx < d.bounds.x + d.bounds.width && gy >= d.bounds.y &&
        gy < d.bounds.y + d.bounds.height) {
      return &d;
    }
  }
  return nullptr;
}

void putPixel(uint8_t* out, uint32_t rgbaValue) {
  out[0] = uint8_t(rgbaValue >> 24);
  out[1] = uint8_t(rgbaValue >> 16);
  out[2] = uint8_t(rgbaValue >> 8);
  out[3] = uint8_t(rgbaValue);
}

// Pixel size of `points` at `scale`, or 0 when it is not a sensible image side.
size_t side(double points, double scale) {
  double pixels = std::ceil(points * scale - 1e-9);
  if (!(pixels >= 1) || pixels > kMaxImageSide) {
    return 0;
  }
  return static_cast<size_t>(pixels);
}

}  // namespace

uint32_t displayPixel(const Display& display, uint32_t px, uint32_t py) {
  uint32_t s = display.seed;
  return rgba(uint8_t(px + s * 53), uint8_t(py + s * 101),
              uint8_t((px >> 4) ^ (py >> 4) ^ (s * 29)), 255);
}

uint32_t windowPixel(int64_t windowNumber, uint32_t px, uint32_t py) {
  auto n = static_cast<uint32_t>(windowNumber);
  return rgba(uint8_t(px * 3 + n * 41), uint8_t(py * 5 + n * 17), uint8_t(((px ^ py) >> 3) + n * 7),
              255);
}

}  // namespace vorlane::sim

void VorlSimCGImage::fillRow(size_t y, uint8_t* out) const {
  using namespace vorlane::sim;
  const auto py = static_cast<uint32_t>(y);
  switch (source) {
    case Source::kDisplay: {
      // The hot path of a display capture: keep it free of per-pixel branches.
      const uint32_t s = display.seed;
      const auto g = uint8_t(py + s * 101);
      const auto ty = (py >> 4) ^ (s * 29);
      const auto r0 = s * 53;
      for (uint32_t px = 0; px < width; ++px, out += 4) {
        out[0] = uint8_t(px + r0);
        out[1] = g;
        out[2] = uint8_t((px >> 4) ^ ty);
        out[3] = 255;
      }
      return;
    }
    case Source::kWindow:
      for (uint32_t px = 0; px < width; ++px, out += 4) {
        putPixel(out, windowPixel(windowNumber, px, py));
      }
      return;
    case Source::kRegion: {
      const double gy = region.y + (double(y) + 0.5) / scale;
      for (size_t px = 0; px < width; ++px, out += 4) {
        const double gx = region.x + (double(px) + 0.5) / scale;
        const Display* d = displayAt(displays, gx, gy);
        if (d == nullptr) {
          putPixel(out, kBackgroundPixel);
          continue;
        }
        auto lx = static_cast<uint32_t>((gx - d->bounds.x) * d->pixelWidth / d->bounds.width);
        auto ly = static_cast<uint32_t>((gy - d->bounds.y) * d->pixelHeight / d->bounds.height);
        putPixel(out, displayPixel(*d, lx < d->pixelWidth ? lx : d->pixelWidth - 1,
                                   ly < d->pixelHeight ? ly : d->pixelHeight - 1));
      }
      return;
    }
  }
}

namespace {

using vorlane::sim::Capture;
using vorlane::sim::Desktop;

bool sameRect(const vorlane::sim::Rect& a, CGRect b) {
  return a.x == b.origin.x && a.y == b.origin.y && a.width == b.size.width &&
         a.height == b.size.height;
}

// Describes the image the window server would give for the request, or nothing.
bool describe(const Desktop& desktop, CGRect bounds, CGWindowListOption listOption,
              CGWindowID windowId, CGWindowImageOption imageOption, VorlSimCGImage& image) {
  using vorlane::sim::side;
  if (!desktop.screenRecordingGranted) {
    return false;
  }
  if (listOption & kCGWindowListOptionIncludingWindow) {
    for (const auto& w : desktop.windows) {
      if (w.number && *w.number == int64_t(windowId) && windowId != kCGNullWindowID) {
        if (!w.bounds || !CGRectIsNull(bounds)) {
          return false;  // the simulation captures a window only within its own bounds
        }
        double scale = 1;
        if (!(imageOption & kCGWindowImageNominalResolution)) {
          if (const auto* d = vorlane::sim::displayAt(desktop.displays, w.bounds->x, w.bounds->y)) {
            scale = d->pixelWidth / d->bounds.width;
          }
        }
        image.source = VorlSimCGImage::Source::kWindow;
        image.windowNumber = *w.number;
        image.width = side(w.bounds->width, scale);
        image.height = side(w.bounds->height, scale);
        return true;
      }
    }
    return false;
  }
  if (CGRectIsNull(bounds) || !std::isfinite(bounds.origin.x) || !std::isfinite(bounds.origin.y)) {
    return false;
  }
  for (const auto& d : desktop.displays) {
    if (sameRect(d.bounds, bounds)) {
      image.source = VorlSimCGImage::Source::kDisplay;
      image.display = d;
      image.width = d.pixelWidth;
      image.height = d.pixelHeight;
      return true;
    }
  }
  image.source = VorlSimCGImage::Source::kRegion;
  image.displays = desktop.displays;
  image.region = {bounds.origin.x, bounds.origin.y, bounds.size.width, bounds.size.height};
  const auto* d = vorlane::sim::displayAt(desktop.displays, bounds.origin.x, bounds.origin.y);
  image.scale = d != nullptr ? d->pixelWidth / d->bounds.width : 1;
  image.width = side(bounds.size.width, image.scale);
  image.height = side(bounds.size.height, image.scale);
  return true;
}

}  // namespace

// Reached through vorl_sim_dlsym("CGWindowListCreateImage") only.
extern "C" CGImageRef VorlSimCGWindowListCreateImage(CGRect screenBounds,
                                                     CGWindowListOption listOption,
                                                     CGWindowID windowID,
                                                     CGWindowImageOption imageOption) {
  using namespace vorlane::sim;
  bool failed = callFails("CGWindowListCreateImage") || allocationFails();
  Desktop desktop = withState([](State& s) { return s.desktop; });
  auto* image = new VorlSimCGImage();
  bool produced = !failed &&
                  describe(desktop, screenBounds, listOption, windowID, imageOption, *image) &&
                  image->width > 0 && image->height > 0 &&
                  double(image->width) * double(image->height) <= kMaxImagePixels;
  Capture record{Rect{screenBounds.origin.x, screenBounds.origin.y, screenBounds.size.width,
                      screenBounds.size.height},
                 listOption,
                 windowID,
                 imageOption,
                 produced,
                 produced ? image->width : 0,
                 produced ? image->height : 0};
  withState([&record](State& s) {
    s.captures.push_back(record);
    nlohmann::ordered_json line = {{"kind", "capture"},
                                   {"window_id", record.windowId},
                                   {"list_option", record.listOption},
                                   {"image_option", record.imageOption},
                                   {"produced", record.produced},
                                   {"width", record.width},
                                   {"height", record.height}};
    if (std::isfinite(record.rect.x) && std::isfinite(record.rect.y)) {
      line["x"] = record.rect.x;
      line["y"] = record.rect.y;
      line["rect_width"] = record.rect.width;
      line["rect_height"] = record.rect.height;
    }
    appendLogLine(s, line);
  });
  if (!produced) {
    delete image;
    return nullptr;
  }
  registerObject(static_cast<const void*>(image), image, false);
  return image;
}

extern "C" {

CFTypeID CGImageGetTypeID(void) { return vorlane::sim::kImageTypeId; }

CGImageRef CGImageRetain(CGImageRef image) {
  if (image != nullptr) {
    CFRetain(image);
  }
  return image;
}

void CGImageRelease(CGImageRef image) {
  if (image != nullptr) {
    CFRelease(image);
  }
}

size_t CGImageGetWidth(CGImageRef image) {
  return vorlane::sim::lookupAs<VorlSimCGImage>(image, "CGImageGetWidth").width;
}

size_t CGImageGetHeight(CGImageRef image) {
  return vorlane::sim::lookupAs<VorlSimCGImage>(image, "CGImageGetHeight").height;
}

}  // extern "C"
