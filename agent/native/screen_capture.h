// Internals of the three captures (native.h holds their contract), exposed for tests.
// Called only under the window-server lock; they keep no state. A capture whose own
// arguments pass asks for no image while Screen Recording is not granted (-3).
#ifndef VORLANE_NATIVE_SCREEN_CAPTURE_H
#define VORLANE_NATIVE_SCREEN_CAPTURE_H

#include "native/platform.h"

namespace vorlane::native {

using CGWindowListCreateImageFn = CGImageRef (*)(CGRect screenBounds, CGWindowListOption listOption,
                                                 CGWindowID windowID,
                                                 CGWindowImageOption imageOption);

// The window-image function, looked up by name on every call (newer SDKs no longer
// declare it); nullptr after writing the -6 message into errBuf.
[[nodiscard]] CGWindowListCreateImageFn resolve_CGWindowListCreateImage(char* errBuf,
                                                                        int errBufLen);

// Writes img (not taken over) as one PNG file at path, replacing a file already there.
// 0; -3 without an image or for one of width or height 0 (nothing is touched at path);
// -4 when no PNG destination can be made for path (no file is created); -5 when
// completing the file fails. Messages as native.h's operations.
[[nodiscard]] int write_image_png(CGImageRef img, const char* path, char* msgBuf, int msgBufLen);

}  // namespace vorlane::native

#endif
