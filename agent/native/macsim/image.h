// Internal to the simulation: a window-server image. Its pixels are a pure function of
// the desktop it was taken from (a snapshot of the displays or the window's number), so
// an image holds that description and produces its rows on demand rather than storing
// tens of megabytes per capture. An image may be 0 by 0 pixels.
#ifndef VORLANE_NATIVE_MACSIM_IMAGE_H
#define VORLANE_NATIVE_MACSIM_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/macsim/coregraphics.h"
#include "native/macsim/object.h"
#include "native/macsim/sim_control.h"

struct VorlSimCGImage final : vorlane::sim::Object {
  enum class Source { kDisplay, kRegion, kWindow, kDesktopPicture };
  VorlSimCGImage() : Object(vorlane::sim::kImageTypeId) {}

  // Writes row `y` (0 at the top) as width RGBA pixels, 4 bytes each, into out.
  void fillRow(size_t y, uint8_t* out) const;

  size_t width = 0;
  size_t height = 0;
  Source source = Source::kDisplay;
  vorlane::sim::Display display;                // kDisplay: the whole display
  std::vector<vorlane::sim::Display> displays;  // kRegion: the desktop's displays
  vorlane::sim::Rect region;                    // kRegion: global points
  double scale = 1;                             // kRegion: pixels per point
  int64_t windowNumber = 0;                     // kWindow
};

#endif
