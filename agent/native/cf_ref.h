// Owning wrappers for the platform's reference-counted handles, one per handle family.
// Wrap a handle on the line that creates or copies it:
//   CFRef<CFStringRef> s = CFRef<CFStringRef>::adopt(CFStringCreateWithCString(...));
// adopt() takes over the caller's reference of a Create/Copy result; retain() adds one
// for a Get result that must outlive its owner. The wrapper releases once, never NULL.
// Not thread-safe: a wrapper belongs to one thread at a time, like the handle it holds.
#ifndef VORLANE_NATIVE_CF_REF_H
#define VORLANE_NATIVE_CF_REF_H

#include <utility>

#include "native/platform.h"

namespace vorlane::native {

template <class Ref, void (*Release)(Ref), Ref (*Retain)(Ref)>
class OwnedRef final {
 public:
  OwnedRef() = default;
  [[nodiscard]] static OwnedRef adopt(Ref ref) { return OwnedRef(ref); }
  [[nodiscard]] static OwnedRef retain(Ref ref) { return OwnedRef(ref ? Retain(ref) : ref); }

  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) {
      reset();
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  ~OwnedRef() { reset(); }

  [[nodiscard]] Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // Gives the reference up to the caller, who must release it.
  [[nodiscard]] Ref release() { return std::exchange(ref_, nullptr); }
  void reset() {
    if (ref_ != nullptr) {
      Release(std::exchange(ref_, nullptr));
    }
  }

 private:
  explicit OwnedRef(Ref ref) : ref_(ref) {}
  Ref ref_ = nullptr;
};

namespace detail {
template <class Ref>
void cfRelease(Ref ref) {
  CFRelease(ref);
}
template <class Ref>
Ref cfRetain(Ref ref) {
  // CF handles differ only in constness and pointee; CFRetain answers its argument.
  return (Ref)CFRetain(ref);
}
inline void imageRelease(CGImageRef image) { CGImageRelease(image); }
inline CGImageRef imageRetain(CGImageRef image) { return CGImageRetain(image); }
}  // namespace detail

// Any CoreFoundation object: strings, numbers, collections, URLs, image destinations,
// accessibility elements, events, event sources. HID user devices have their own owner,
// HidDevice (native/hid_devices.h), which cancels an activated device before releasing it.
template <class Ref>
using CFRef = OwnedRef<Ref, detail::cfRelease<Ref>, detail::cfRetain<Ref>>;

// Window-server images, released with CGImageRelease.
using ImageRef = OwnedRef<CGImageRef, detail::imageRelease, detail::imageRetain>;

}  // namespace vorlane::native

#endif
