// Display, rectangle and window captures written as PNG files.
#include "native/screen_capture.h"

#include <cstdint>

#include "native/cf_ref.h"
#include "native/message_buffer.h"
#include "native/native.h"

namespace vorlane::native {
namespace {

constexpr uint32_t kMaxDisplays = 16;

int noImage(char* msgBuf, int msgBufLen) {
  writeMessage(msgBuf, msgBufLen,
               "screen image is unavailable -- Screen Recording not granted, or the target "
               "disappeared");
  return -3;
}

int captureWith(CGWindowListCreateImageFn createImage, CGRect bounds, CGWindowListOption listOption,
                CGWindowID windowID, CGWindowImageOption imageOption, const char* path,
                char* msgBuf, int msgBufLen) {
  // Without Screen Recording the window server still answers, with the desktop picture
  // alone at the asked size: a blank PNG would pass for a capture. The preflight never
  // prompts.
  if (!CGPreflightScreenCaptureAccess()) {
    return noImage(msgBuf, msgBufLen);
  }
  ImageRef image = ImageRef::adopt(createImage(bounds, listOption, windowID, imageOption));
  return write_image_png(image.get(), path, msgBuf, msgBufLen);
}

}  // namespace

CGWindowListCreateImageFn resolve_CGWindowListCreateImage(char* errBuf, int errBufLen) {
  (void)dlerror();  // drop a stale error so the text below belongs to this lookup
  void* symbol = dlsym(RTLD_DEFAULT, "CGWindowListCreateImage");
  if (symbol == nullptr) {
    const char* why = dlerror();
    writeMessage(errBuf, errBufLen, "dlsym could not find CGWindowListCreateImage: %s",
                 why != nullptr ? why : "");
    return nullptr;
  }
  return reinterpret_cast<CGWindowListCreateImageFn>(symbol);
}

int write_image_png(CGImageRef img, const char* path, char* msgBuf, int msgBufLen) {
  // The window server answers NULL only outside a session; a window that is gone, or that
  // it may not show, comes back as an image of 0 by 0 pixels.
  if (img == nullptr || CGImageGetWidth(img) == 0 || CGImageGetHeight(img) == 0) {
    return noImage(msgBuf, msgBufLen);
  }
  CFRef<CFStringRef> pathText;
  if (path != nullptr) {
    pathText = CFRef<CFStringRef>::adopt(
        CFStringCreateWithCString(kCFAllocatorDefault, path, kCFStringEncodingUTF8));
  }
  CFRef<CFURLRef> url;
  if (pathText) {
    url = CFRef<CFURLRef>::adopt(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, pathText.get(),
                                                               kCFURLPOSIXPathStyle, false));
  }
  CFRef<CGImageDestinationRef> destination;
  if (url) {
    destination = CFRef<CGImageDestinationRef>::adopt(
        CGImageDestinationCreateWithURL(url.get(), CFSTR("public.png"), 1, nullptr));
  }
  if (!destination) {
    writeMessage(msgBuf, msgBufLen, "CGImageDestinationCreateWithURL failed for path %s",
                 path != nullptr ? path : "");
    return -4;
  }
  CGImageDestinationAddImage(destination.get(), img, nullptr);
  if (!CGImageDestinationFinalize(destination.get())) {
    writeMessage(msgBuf, msgBufLen, "CGImageDestinationFinalize failed");
    return -5;
  }
  return 0;
}

}  // namespace vorlane::native

using vorlane::native::captureWith;
using vorlane::native::CGWindowListCreateImageFn;
using vorlane::native::resolve_CGWindowListCreateImage;
using vorlane::native::writeMessage;

extern "C" {

int capture_display_png(uint32_t displayIndex, const char* path, char* msgBuf, int msgBufLen) {
  CGDirectDisplayID displays[vorlane::native::kMaxDisplays] = {};
  uint32_t count = 0;
  CGError err = CGGetActiveDisplayList(vorlane::native::kMaxDisplays, displays, &count);
  if (err != kCGErrorSuccess || count == 0) {
    writeMessage(msgBuf, msgBufLen, "CGGetActiveDisplayList failed or returned 0 displays (err=%d)",
                 static_cast<int>(err));
    return -1;
  }
  if (displayIndex >= count) {
    writeMessage(msgBuf, msgBufLen, "display index %u out of range (have %u)", displayIndex, count);
    return -2;
  }
  CGWindowListCreateImageFn createImage = resolve_CGWindowListCreateImage(msgBuf, msgBufLen);
  if (createImage == nullptr) {
    return -6;
  }
  return captureWith(createImage, CGDisplayBounds(displays[displayIndex]),
                     kCGWindowListOptionOnScreenOnly, kCGNullWindowID, kCGWindowImageDefault, path,
                     msgBuf, msgBufLen);
}

int capture_rect_png(double x, double y, double width, double height, const char* path,
                     char* msgBuf, int msgBufLen) {
  // Written so that NaN fails too.
  if (!(width > 0) || !(height > 0)) {
    writeMessage(msgBuf, msgBufLen, "capture rectangle must have positive width and height");
    return -7;
  }
  CGWindowListCreateImageFn createImage = resolve_CGWindowListCreateImage(msgBuf, msgBufLen);
  if (createImage == nullptr) {
    return -6;
  }
  return captureWith(createImage, CGRectMake(x, y, width, height), kCGWindowListOptionOnScreenOnly,
                     kCGNullWindowID, kCGWindowImageDefault, path, msgBuf, msgBufLen);
}

int capture_window_png(uint32_t windowID, const char* path, char* msgBuf, int msgBufLen) {
  if (windowID == 0) {
    writeMessage(msgBuf, msgBufLen, "window id must be positive");
    return -8;
  }
  CGWindowListCreateImageFn createImage = resolve_CGWindowListCreateImage(msgBuf, msgBufLen);
  if (createImage == nullptr) {
    return -6;
  }
  // The window alone, without its shadow, at one pixel per point.
  return captureWith(createImage, CGRectNull, kCGWindowListOptionIncludingWindow, windowID,
                     kCGWindowImageBoundsIgnoreFraming | kCGWindowImageNominalResolution, path,
                     msgBuf, msgBufLen);
}

}  // extern "C"
