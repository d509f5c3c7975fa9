#include "selfupdate/fetch.h"

#include <fcntl.h>

#include <vector>

#include "selfupdate/durable.h"
#include "selfupdate/fs.h"
#include "selfupdate/http_get.h"
#include "selfupdate/paths.h"

namespace vorlane::selfupdate {

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

std::string localPath(const std::string& source) {
  return source.starts_with("file://") ? source.substr(7) : source;
}

// The payload destination: written whole, counted against the declared size, then synced
// and closed.
class Destination {
 public:
  Destination(const std::string& src, const std::string& path, int64_t maxBytes)
      : src_(src), path_(path), maxBytes_(maxBytes) {}
  ~Destination() {
    if (file_.isOpen()) (void)fileSystem().close(file_);
  }

  Outcome<void> open() {
    // O_NOFOLLOW: a link planted at the destination must not redirect the write.
    auto file = fileSystem().open(path_, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (!file) return forward(file.error());
    file_ = *file;
    return {};
  }

  Outcome<void> write(std::string_view chunk) {
    written_ += static_cast<int64_t>(chunk.size());
    if (maxBytes_ >= 0 && written_ > maxBytes_) {
      exceeded_ = true;
      return engineError("download " + src_ + ": larger than the declared size of " +
                         std::to_string(maxBytes_) + " bytes");
    }
    return fileSystem().write(file_, chunk);
  }

  Outcome<void> finish(Outcome<void> copied) { return finishWrite(file_, std::move(copied)); }

  [[nodiscard]] bool isOpen() const { return file_.isOpen(); }
  [[nodiscard]] bool exceeded() const { return exceeded_; }

 private:
  std::string src_;
  std::string path_;
  int64_t maxBytes_;
  File file_;
  int64_t written_ = 0;
  bool exceeded_ = false;
};

Outcome<void> copyLocal(const std::string& src, Destination& dest) {
  FileSystem& fs = fileSystem();
  const std::string path = localPath(src);
  auto in = fs.open(path, O_RDONLY, 0);
  if (!in) return engineError("source file not found: " + path);
  FileGuard guard(*in);
  if (auto opened = dest.open(); !opened) return opened;
  std::vector<char> buffer(kCopyBuffer);
  auto copy = [&]() -> Outcome<void> {
    for (;;) {
      auto n = fs.read(*in, buffer.data(), buffer.size());
      if (!n) return forward(n.error());
      if (*n == 0) return {};
      if (auto w = dest.write(std::string_view(buffer.data(), *n)); !w) return w;
    }
  };
  return dest.finish(copy());
}

Outcome<void> downloadHTTP(const std::string& src, Destination& dest,
                           std::chrono::milliseconds timeout) {
  BodySink sink;
  sink.begin = [&] { return dest.open(); };
  sink.data = [&](std::string_view chunk) { return dest.write(chunk); };
  auto status = httpGet(src, timeout, sink);
  if (!status) {
    // The copy failed: the partial file is closed, not flushed.
    if (dest.isOpen()) (void)dest.finish(forward(status.error()));
    return forward(status.error());
  }
  if (*status < 200 || *status > 299) {
    return engineError("download " + src + ": HTTP " + std::to_string(*status));
  }
  return dest.finish(Outcome<void>{});
}

}  // namespace

Outcome<Manifest> FetchManifest(const std::string& source, std::chrono::milliseconds timeout) {
  std::string body;
  if (isURL(source)) {
    BodySink sink;
    sink.data = [&](std::string_view chunk) -> Outcome<void> {
      body.append(chunk);
      return {};
    };
    auto status = httpGet(source, timeout, sink);
    if (!status) return forward(status.error());
    if (*status < 200 || *status > 299) {
      return engineError("fetch manifest: HTTP " + std::to_string(*status) + " from " + source);
    }
  } else {
    auto read = readWholeFile(localPath(source));
    if (!read) return forward(read.error());
    body = std::move(*read);
  }
  auto m = decodeManifest(body);
  if (!m) return engineError("manifest is not valid JSON: " + m.error().message);
  if (auto valid = ValidateManifest(&*m); !valid) return forward(valid.error());
  return m;
}

Outcome<void> downloadOrCopy(const std::string& src, const std::string& dest,
                             std::chrono::milliseconds timeout, int64_t maxBytes, bool* exceeded) {
  if (exceeded != nullptr) *exceeded = false;
  if (auto made = mkdirAll(dirName(dest), 0755); !made) return made;
  Destination destination(src, dest, maxBytes);
  auto copied = isURL(src) ? downloadHTTP(src, destination, timeout) : copyLocal(src, destination);
  if (exceeded != nullptr) *exceeded = destination.exceeded();
  if (!copied) return copied;
  return syncDir(dirName(dest));
}

}  // namespace vorlane::selfupdate
