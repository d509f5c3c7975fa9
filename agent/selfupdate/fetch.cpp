#include "selfupdate/fetch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <new>
#include <vector>

#include "base/text.h"
#include "selfupdate/durable.h"
#include "selfupdate/fs.h"
#include "selfupdate/http_get.h"
#include "selfupdate/paths.h"

namespace vorlane::selfupdate {

namespace {

constexpr std::size_t kLocalReadBuffer = 256 * 1024;

std::string localPath(const std::string& source) {
  return source.starts_with("file://") ? source.substr(7) : source;
}

std::unexpected<Failure> manifestTooLarge(const std::string& source) {
  return engineError("fetch manifest: larger than the limit of " +
                     std::to_string(kMaxManifestBytes) + " bytes from " + text::clip(source));
}

// A buffer for a manifest text, reserved whole up front: its pages are committed only as
// they are written, and a text that grows is never copied (doubling would leave twice the
// limit behind in the allocator), so reading costs at most the limit, whatever is sent.
std::string manifestBuffer() {
  std::string body;
  body.reserve(kMaxManifestBytes);
  return body;
}

// The manifest text so far plus `chunk`, refused once it would pass the limit.
Outcome<void> appendBounded(std::string& body, std::string_view chunk, const std::string& source) {
  if (chunk.size() > kMaxManifestBytes - body.size()) return manifestTooLarge(source);
  body.append(chunk);
  return {};
}

std::chrono::milliseconds remainingUntil(std::chrono::steady_clock::time_point deadline) {
  // Rounded up, so a wait never ends before the deadline.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

// An opened local source; when it was a device, `device` names its kind ("a character
// device") and `file` is closed.
struct LocalSource {
  File file;
  const char* device = nullptr;
};

// Opens a local source for reading without ever blocking: a FIFO without a writer opens
// (and then reads as empty) instead of holding the caller until one comes. A character or
// block device (a terminal, /dev/zero) is closed again and reported in `device`: on macOS
// poll() cannot wait on one (it answers POLLNVAL at once), so its reads could be neither
// waited for nor bounded. Regular files, FIFOs and directories (whose read then fails) go on.
Outcome<LocalSource> openLocal(const std::string& path) {
  auto file = fileSystem().open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!file) return forward(file.error());
  auto status = fileSystem().fstat(*file);
  const char* device = nullptr;
  if (status && S_ISCHR(status->mode)) device = "a character device";
  if (status && S_ISBLK(status->mode)) device = "a block device";
  if (!status || device != nullptr) {
    (void)fileSystem().close(*file);
    if (!status) return forward(status.error());
    return LocalSource{File{}, device};
  }
  return LocalSource{std::move(*file), nullptr};
}

// A descriptor that poll() reports as invalid (POLLNVAL) or in error, with nothing to read:
// the next wait would answer the same at once, so it is a failure, not a reason to retry.
Outcome<void> checkPolled(const pollfd& p, const std::string& path) {
  if ((p.revents & (POLLIN | POLLHUP)) != 0) return {};
  if ((p.revents & POLLNVAL) != 0) return forward(systemFailure("poll", path, EINVAL));
  if ((p.revents & POLLERR) != 0) return forward(systemFailure("poll", path, EIO));
  return {};
}

// Reads an opened local source to its end, handing each chunk to `sink`, within `timeout`
// from `started`: a source that has no data yet is waited for only until then, and one
// that never ends (a FIFO fed forever) is cut off there too, so a FIFO cannot hold a caller
// forever. The time-out is passed up as "read <path>: time-out of <ms> ms exceeded"
// (ETIMEDOUT), like the HTTP client's.
Outcome<void> readLocal(const File& file, const std::string& path,
                        std::chrono::steady_clock::time_point started,
                        std::chrono::milliseconds timeout,
                        const std::function<Outcome<void>(std::string_view)>& sink) {
  const auto deadline = started + timeout;
  std::vector<char> buffer(kLocalReadBuffer);
  for (;;) {
    const auto left = remainingUntil(deadline);
    if (left.count() <= 0) {
      return passedError("read " + text::clip(path, text::kShownPathBytes) + ": time-out of " +
                             std::to_string(timeout.count()) + " ms exceeded",
                         ETIMEDOUT);
    }
    auto n = fileSystem().read(file, buffer.data(), buffer.size());
    if (n && *n == 0) return {};
    if (n) {
      if (auto kept = sink(std::string_view(buffer.data(), *n)); !kept) return kept;
      continue;
    }
    if (n.error().code != EAGAIN && n.error().code != EWOULDBLOCK) return forward(n.error());
    pollfd p{file.fd, POLLIN, 0};
    const int waitMs = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    const int ready = ::poll(&p, 1, waitMs);
    if (ready < 0 && errno != EINTR) return forward(systemFailure("poll", path, errno));
    if (ready > 0) {
      if (auto waited = checkPolled(p, path); !waited) return waited;
    }
  }
}

// A local manifest, bounded like a download: the read stops at the first chunk past the
// limit, and the whole read ends at `timeout`.
Outcome<std::string> readLocalManifest(const std::string& source,
                                       std::chrono::milliseconds timeout) {
  const auto started = std::chrono::steady_clock::now();
  const std::string path = localPath(source);
  auto opened = openLocal(path);
  if (!opened) return forward(opened.error());
  if (opened->device != nullptr) {
    return engineError("fetch manifest: " + text::clip(source) + " is " + opened->device +
                       ", not a regular file or a FIFO");
  }
  FileGuard guard(opened->file);
  std::string body = manifestBuffer();
  auto read = readLocal(opened->file, path, started, timeout,
                        [&](std::string_view chunk) { return appendBounded(body, chunk, source); });
  if (!read) return forward(read.error());
  return body;
}

Outcome<std::string> fetchManifestText(const std::string& source,
                                       std::chrono::milliseconds timeout) {
  if (!isURL(source)) return readLocalManifest(source, timeout);
  std::string body = manifestBuffer();
  BodySink sink;
  sink.data = [&](std::string_view chunk) { return appendBounded(body, chunk, source); };
  auto status = httpGet(source, timeout, sink);
  if (!status) return forward(status.error());
  if (*status < 200 || *status > 299) {
    return engineError("fetch manifest: HTTP " + std::to_string(*status) + " from " +
                       text::clip(source));
  }
  return body;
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
      return engineError("download " + text::clip(src_) + ": larger than the declared size of " +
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

Outcome<void> copyLocal(const std::string& src, Destination& dest,
                        std::chrono::milliseconds timeout) {
  const auto started = std::chrono::steady_clock::now();
  const std::string path = localPath(src);
  auto in = openLocal(path);
  if (!in) return engineError("source file not found: " + text::clip(path, text::kShownPathBytes));
  if (in->device != nullptr) {
    return engineError(
        "source file is " + std::string(in->device) +
        ", not a regular file or a FIFO: " + text::clip(path, text::kShownPathBytes));
  }
  FileGuard guard(in->file);
  if (auto opened = dest.open(); !opened) return opened;
  return dest.finish(readLocal(in->file, path, started, timeout,
                               [&](std::string_view chunk) { return dest.write(chunk); }));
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
    return engineError("download " + text::clip(src) + ": HTTP " + std::to_string(*status));
  }
  return dest.finish(Outcome<void>{});
}

}  // namespace

Outcome<Manifest> FetchManifest(const std::string& source, std::chrono::milliseconds timeout) {
  // The size limit bounds the text, not what decoding it costs; running out of memory
  // there must still be an answer, never an exception in a request or the update thread.
  const auto outOfMemoryFor = [&] {
    return outOfMemory([&] {
      return "fetch manifest: out of memory reading the manifest from " + text::clip(source);
    });
  };
  try {
    auto body = fetchManifestText(source, timeout);
    if (!body) return forward(body.error());
    auto m = decodeManifest(*body);
    if (!m && isOutOfMemory(m.error())) return outOfMemoryFor();
    if (!m && m.error().isEngine()) return forward(m.error());
    if (!m) return engineError("manifest is not valid JSON: " + m.error().message);
    if (auto valid = ValidateManifest(&*m); !valid) {
      if (isOutOfMemory(valid.error())) return outOfMemoryFor();
      return forward(valid.error());
    }
    return m;
  } catch (const std::bad_alloc&) {
    return outOfMemoryFor();
  }
}

Outcome<void> downloadOrCopy(const std::string& src, const std::string& dest,
                             std::chrono::milliseconds timeout, int64_t maxBytes, bool* exceeded) {
  if (exceeded != nullptr) *exceeded = false;
  if (auto made = mkdirAll(dirName(dest), 0755); !made) return made;
  Destination destination(src, dest, maxBytes);
  auto copied =
      isURL(src) ? downloadHTTP(src, destination, timeout) : copyLocal(src, destination, timeout);
  if (exceeded != nullptr) *exceeded = destination.exceeded();
  if (!copied) return copied;
  return syncDir(dirName(dest));
}

}  // namespace vorlane::selfupdate
