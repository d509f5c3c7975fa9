// Window-server images of the simulated desktop: the pixel patterns, the window-image
// function (reached only through the run-time symbol table) and image lifetime.
#include <cmath>

#include "native/macsim/image.h"
#include "native/macsim/state.h"

namespace vorlane::sim {
namespace {

// Pixels of one image may not exceed this.
constexpr double kMaxImagePixels = double(1u << 28);
// A capture whose width or height in pixels exceeds this produces no image, whatever the pixel
// total.
constexpr double kMaxImageSide = 65535;

// Returns the first display whose bounds contain the point, with left and top edges inside and
// right and bottom edges outside. A point on the edge two displays share therefore belongs to the
// display beyond it, and a NaN coordinate fails every comparison and gives nullptr.
const Display* displayAt(const std::vector<Display>& displays, double gx, double gy) {
  for (const auto& d : displays) {
    if (gx >= d.bounds.x && gx < d.bounds.x + d.bounds.width && gy >= d.bounds.y &&
        gy < d.bounds.y + d.bounds.height) {
      return &d;
    }
  }
  return nullptr;
}

// Stores the packed 0xRRGGBBAA value in byte order R, G, B, A; kBackgroundPixel 0x000000ff becomes
// 0, 0, 0, 255.
void putPixel(uint8_t* out, uint32_t rgbaValue) {
  out[0] = uint8_t(rgbaValue >> 24);
  out[1] = uint8_t(rgbaValue >> 16);
  out[2] = uint8_t(rgbaValue >> 8);
  out[3] = uint8_t(rgbaValue);
}

// Pixel count of an image side of `points` at `scale`; 0 below one pixel (or NaN).
double side(double points, double scale) {
  // The 1e-9 stops a product that floating rounding lifts just above a whole number from costing
  // an extra pixel. At scale 1, 1200 points gives 1200, 100.5 points at scale 2 gives 201, and 0.3
  // points gives 1. A negative or NaN product fails the >= 1 test and gives 0.
  double pixels = std::ceil(points * scale - 1e-9);
  return pixels >= 1 ? pixels : 0;
}

}  // namespace

// Each channel is truncated to eight bits, so the pattern wraps. With seed 1 at pixel (0, 0) the
// result is r 53, g 101, b 29, a 255.
uint32_t displayPixel(const Display& display, uint32_t px, uint32_t py) {
  uint32_t s = display.seed;
  return rgba(uint8_t(px + s * 53), uint8_t(py + s * 101),
              uint8_t((px >> 4) ^ (py >> 4) ^ (s * 29)), 255);
}

// The window number is cut to 32 bits before mixing. For window 4242 at pixel (0, 0), r is 173922
// mod 256 = 98, g is 72114 mod 256 = 178, and b is 29694 mod 256 = 254.
uint32_t windowPixel(int64_t windowNumber, uint32_t px, uint32_t py) {
  auto n = static_cast<uint32_t>(windowNumber);
  return rgba(uint8_t(px * 3 + n * 41), uint8_t(py * 5 + n * 17), uint8_t(((px ^ py) >> 3) + n * 7),
              255);
}

}  // namespace vorlane::sim

// Writes `width` RGBA pixels of row y into out, which must have room for 4 * width bytes.
void VorlSimCGImage::fillRow(size_t y, uint8_t* out) const {
  using namespace vorlane::sim;
  const auto py = static_cast<uint32_t>(y);
  switch (source) {
    case Source::kDisplay: {
      // The hot path of a display capture: keep it free of per-pixel branches.
      const uint32_t s = display.seed;
      // These per-row terms reproduce displayPixel exactly: XOR is associative, and each channel
      // is truncated only once at the end.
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
    // Every pixel is the same constant, independent of position and window.
    case Source::kDesktopPicture:
      for (uint32_t px = 0; px < width; ++px, out += 4) {
        putPixel(out, kDesktopPicturePixel);
      }
      return;
    case Source::kWindow:
      for (uint32_t px = 0; px < width; ++px, out += 4) {
        putPixel(out, windowPixel(windowNumber, px, py));
      }
      return;
    case Source::kRegion: {
      // Samples the centre of each output pixel, converted back to points. For region.y 0, scale 2
      // and row 3, gy is 3.5 / 2 = 1.75.
      const double gy = region.y + (double(y) + 0.5) / scale;
      for (size_t px = 0; px < width; ++px, out += 4) {
        const double gx = region.x + (double(px) + 0.5) / scale;
        const Display* d = displayAt(displays, gx, gy);
        if (d == nullptr) {
          putPixel(out, kBackgroundPixel);
          continue;
        }
        // Maps the point into the display's own pixel grid by its own pixels-per-point ratio, so
        // one region can mix displays of different scales; the cast truncates toward zero.
        auto lx = static_cast<uint32_t>((gx - d->bounds.x) * d->pixelWidth / d->bounds.width);
        auto ly = static_cast<uint32_t>((gy - d->bounds.y) * d->pixelHeight / d->bounds.height);
        // Clamps an index that floating rounding pushes to pixelWidth or pixelHeight back onto the
        // last pixel.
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

// Exact equality: only a request for precisely a display's bounds becomes a whole-display capture.
bool sameRect(const vorlane::sim::Rect& a, CGRect b) {
  return a.x == b.origin.x && a.y == b.origin.y && a.width == b.size.width &&
         a.height == b.size.height;
}

// The image the window server gives for a request. Inside a session it always gives one:
// 0 by 0 pixels when nothing meets the request (a window that names none or is not on
// screen), and, without Screen Recording, the desktop picture alone at the asked size.
// Its size is left at 0 by 0, or set to the wanted pixels (which may be too many to make).
void describe(const Desktop& desktop, CGRect bounds, CGWindowListOption listOption,
              CGWindowID windowId, CGWindowImageOption imageOption, VorlSimCGImage& image,
              double& wantWidth, double& wantHeight) {
  using vorlane::sim::side;
  wantWidth = wantHeight = 0;
  // Takes the first window, front-most first, whose number matches and that is on screen with
  // bounds; kCGNullWindowID matches none.
  if (listOption & kCGWindowListOptionIncludingWindow) {
    const vorlane::sim::Window* window = nullptr;
    for (const auto& w : desktop.windows) {
      if (windowId != kCGNullWindowID && w.number && *w.number == int64_t(windowId) &&
          w.onScreen.value_or(false) && w.bounds) {
        window = &w;
        break;
      }
    }
    // The simulation captures a window only within its own bounds.
    if (window == nullptr || !CGRectIsNull(bounds)) {
      return;
    }
    double scale = 1;
    // The scale is that of the display holding the window's top-left corner. A display 2560 points
    // and 5120 pixels wide gives scale 2, so a 1200-point window yields 2400 pixels; nominal
    // resolution, or a corner outside every display, keeps scale 1.
    if (!(imageOption & kCGWindowImageNominalResolution)) {
      if (const auto* d =
              vorlane::sim::displayAt(desktop.displays, window->bounds->x, window->bounds->y)) {
        scale = d->pixelWidth / d->bounds.width;
      }
    }
    image.source = VorlSimCGImage::Source::kWindow;
    image.windowNumber = *window->number;
    wantWidth = side(window->bounds->width, scale);
    wantHeight = side(window->bounds->height, scale);
  } else if (!CGRectIsNull(bounds) && std::isfinite(bounds.origin.x) &&
             std::isfinite(bounds.origin.y)) {
    const vorlane::sim::Display* whole = nullptr;
    for (const auto& d : desktop.displays) {
      if (sameRect(d.bounds, bounds)) {
        whole = &d;
        break;
      }
    }
    // A whole display is captured at its full pixel size, and the image option is not consulted.
    if (whole != nullptr) {
      image.source = VorlSimCGImage::Source::kDisplay;
      image.display = *whole;
      wantWidth = whole->pixelWidth;
      wantHeight = whole->pixelHeight;
    } else {
      image.source = VorlSimCGImage::Source::kRegion;
      image.displays = desktop.displays;
      image.region = {bounds.origin.x, bounds.origin.y, bounds.size.width, bounds.size.height};
      const auto* d = vorlane::sim::displayAt(desktop.displays, bounds.origin.x, bounds.origin.y);
      // The region's scale comes from the display holding its origin, or is 1 when the origin lies
      // outside every display. Later rows and columns use that scale even where they cross other
      // displays.
      image.scale = d != nullptr ? d->pixelWidth / d->bounds.width : 1;
      wantWidth = side(bounds.size.width, image.scale);
      wantHeight = side(bounds.size.height, image.scale);
    }
  }
  // One zero side zeroes both, so an empty capture is always 0 by 0, and only a non-empty one is
  // turned into the desktop picture.
  if (wantWidth == 0 || wantHeight == 0) {
    wantWidth = wantHeight = 0;
  } else if (!desktop.screenRecordingGranted) {
    image.source = VorlSimCGImage::Source::kDesktopPicture;
  }
}

}  // namespace

// Reached through vorl_sim_dlsym("CGWindowListCreateImage") only.
extern "C" CGImageRef VorlSimCGWindowListCreateImage(CGRect screenBounds,
                                                     CGWindowListOption listOption,
                                                     CGWindowID windowID,
                                                     CGWindowImageOption imageOption) {
  using namespace vorlane::sim;
  // With ||, a planned call fault is consumed first, and the allocation plan is then left
  // untouched for this call.
  bool failed = callFails("CGWindowListCreateImage") || allocationFails();
  // The desktop is copied under the lock and described outside it.
  Desktop desktop = withState([](State& s) { return s.desktop; });
  // Allocated even when the capture will fail, so the record below can read its size; a failed
  // image is deleted, never registered.
  auto* image = new VorlSimCGImage();
  double wantWidth = 0;
  double wantHeight = 0;
  describe(desktop, screenBounds, listOption, windowID, imageOption, *image, wantWidth, wantHeight);
  // An image too large to make is none at all, as a window server that cannot allocate
  // the bitmap would answer.
  bool produced = !failed && wantWidth <= kMaxImageSide && wantHeight <= kMaxImageSide &&
                  wantWidth * wantHeight <= kMaxImagePixels;
  if (produced) {
    image->width = static_cast<size_t>(wantWidth);
    image->height = static_cast<size_t>(wantHeight);
  }
  // The width and height are read from the image, and they are set only when it was produced.
  Capture record{Rect{screenBounds.origin.x, screenBounds.origin.y, screenBounds.size.width,
                      screenBounds.size.height},
                 listOption,
                 windowID,
                 imageOption,
                 produced,
                 image->width,
                 image->height};
  // Records the capture and writes its log line under one hold of the state lock.
  withState([&record](State& s) {
    s.remember(s.captures, record);
    nlohmann::ordered_json line = {{"kind", "capture"},
                                   {"window_id", record.windowId},
                                   {"list_option", record.listOption},
                                   {"image_option", record.imageOption},
                                   {"produced", record.produced},
                                   {"width", record.width},
                                   {"height", record.height}};
    // A window capture passes a null rect with a non-finite origin, so its line carries no rect
    // fields.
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
  // Registered with one reference owned by the caller, who releases it with CGImageRelease or
  // CFRelease.
  registerObject(static_cast<const void*>(image), image, false);
  return image;
}

extern "C" {

CFTypeID CGImageGetTypeID(void) { return vorlane::sim::kImageTypeId; }

CGImageRef CGImageRetain(CGImageRef image) {
  // CFRetain aborts on NULL, so this check is what lets the CGImage calls accept NULL.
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
  // lookupAs aborts on a dead handle or one that is not an image.
  return vorlane::sim::lookupAs<VorlSimCGImage>(image, "CGImageGetWidth").width;
}

size_t CGImageGetHeight(CGImageRef image) {
  return vorlane::sim::lookupAs<VorlSimCGImage>(image, "CGImageGetHeight").height;
}

}  // extern "C"
