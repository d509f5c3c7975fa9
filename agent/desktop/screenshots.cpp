#include "desktop/screenshots.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "desktop/window_server_lock.h"
#include "native/native.h"

namespace vorlane::desktop {
namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using NativeString = std::unique_ptr<char, FreeDeleter>;

// The path in memory of the native layer's allocator, as the bridge expects. A null
// result means the allocation failed.
NativeString nativeCopy(const std::string& path) {
  auto* copy = static_cast<char*>(std::malloc(path.size() + 1));
  if (copy != nullptr) std::memcpy(copy, path.c_str(), path.size() + 1);
  return NativeString(copy);
}

// Platform error text in the lower-case form the agent's messages use.
std::string errnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

json::Object failure(std::string message) {
  json::Object result = json::Object::object();
  result["ok"] = false;
  result["error"] = std::move(message);
  return result;
}

// Runs one capture under the window-server lock. The path copy is declared after the
// lock so that it is freed before the lock is released, on every path.
template <class Capture>
json::Object locked(const std::string& path, Capture capture) {
  std::lock_guard lock(macWindowServerMu());
  char msgBuf[kNativeMessageBufferSize] = {};
  NativeString nativePath = nativeCopy(path);
  if (!nativePath) return failure("cannot allocate the native path");
  int rc = capture(nativePath.get(), msgBuf);
  return screenshotResult(path, rc, msgBuf);
}

}  // namespace

json::Object screenshotResult(const std::string& path, int rc, const char* msgBuf) {
  if (rc != 0) {
    std::size_t len = msgBuf == nullptr ? 0 : strnlen(msgBuf, kNativeMessageBufferSize);
    json::Object result = failure(std::string(msgBuf == nullptr ? "" : msgBuf, len));
    result["rc"] = static_cast<int64_t>(rc);
    return result;
  }
  struct stat st {};
  // A path with a zero byte names a different file to the system than to the caller.
  int err = path.find('\0') != std::string::npos ? EINVAL : 0;
  if (err == 0 && ::stat(path.c_str(), &st) != 0) err = errno;
  if (err != 0) {
    return failure("wrote but cannot stat " + path + ": stat " + path + ": " + errnoText(err));
  }
  json::Object result = json::Object::object();
  result["ok"] = true;
  result["path"] = path;
  result["bytes"] = static_cast<int64_t>(st.st_size);
  return result;
}

json::Object screenshot(uint32_t displayIndex, const std::string& path) {
  return locked(path, [&](const char* nativePath, char* msgBuf) {
    return capture_display_png(displayIndex, nativePath, msgBuf, kNativeMessageBufferSize);
  });
}

json::Object screenshotRect(double x, double y, double width, double height,
                            const std::string& path) {
  return locked(path, [&](const char* nativePath, char* msgBuf) {
    return capture_rect_png(x, y, width, height, nativePath, msgBuf, kNativeMessageBufferSize);
  });
}

json::Object screenshotWindow(uint32_t windowID, const std::string& path) {
  return locked(path, [&](const char* nativePath, char* msgBuf) {
    return capture_window_png(windowID, nativePath, msgBuf, kNativeMessageBufferSize);
  });
}

}  // namespace vorlane::desktop
