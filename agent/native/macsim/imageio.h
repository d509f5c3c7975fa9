// Our own declarations of the ImageIO calls the bridge uses to write PNG files, over the
// simulated desktop (non-Apple builds only).
//  - CGImageDestinationCreateWithURL answers NULL for a type other than "public.png",
//    for a URL that is not a file URL, or when the file's folder does not exist; it
//    creates no file.
//  - CGImageDestinationFinalize writes the one added image as an 8-bit RGBA PNG with
//    libpng, replacing any file at the path; on failure it leaves no file behind.
//  - The destination is a CF object: the caller releases it with CFRelease.
#ifndef VORLANE_NATIVE_MACSIM_IMAGEIO_H
#define VORLANE_NATIVE_MACSIM_IMAGEIO_H

#include "native/macsim/cf.h"
#include "native/macsim/coregraphics.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VorlSimCGImageDestination* CGImageDestinationRef;
CFTypeID CGImageDestinationGetTypeID(void);
CGImageDestinationRef CGImageDestinationCreateWithURL(CFURLRef url, CFStringRef type, size_t count,
                                                      CFDictionaryRef options);
void CGImageDestinationAddImage(CGImageDestinationRef idst, CGImageRef image,
                                CFDictionaryRef properties);
bool CGImageDestinationFinalize(CGImageDestinationRef idst);

#ifdef __cplusplus
}
#endif

#endif
