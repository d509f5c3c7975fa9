// Bringing update data in: the manifest fetch and the payload download.
//
// A source for which isURL() holds goes to the HTTP client; anything else is a local path
// (a leading exact "file://" removed, nothing decoded, relative paths against the working
// directory). HTTP: a new libcurl handle per call, GET with only "User-Agent:
// vorlane-agent-selfupdate/1", http and https only (also for every redirect hop; at most 10
// hops), CURLOPT_NOSIGNAL, default certificate checks, no cookies, and a proxy chosen from
// http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY and no_proxy/NO_PROXY for each hop and set
// explicitly (loopback hosts are never proxied). `timeout` bounds the whole exchange: every
// hop, and reading the body (for a payload, writing it to disk too).
//
// A manifest is read into memory, at most kMaxManifestBytes of it from any source (HTTP, a
// path or "file://" URL, a FIFO): the read stops at the first chunk past the limit.
// Local sources, manifests and payloads alike, are opened without blocking (a FIFO with no
// writer reads as empty) and read within the same `timeout` as HTTP; running out of it is
// passed up as "read <path>: time-out of <ms> ms exceeded". A local source that is a
// character or block device (a terminal, /dev/zero) is refused as soon as it is opened:
// macOS's poll() cannot wait on one, so its read could not be bounded.
//
// Failure kinds: a status outside 200..299 ("fetch manifest: HTTP %d from %s", "download
// %s: HTTP %d"), a manifest over the limit ("fetch manifest: larger than the limit of %d
// bytes from %s"), one denser than decodeManifest accepts, an undecodable manifest
// ("manifest is not valid JSON: %v"), validation failures, an unopenable local payload
// source ("source file not found: %s"), a local source that is a device ("fetch manifest:
// %s is a character device, not a regular file or a FIFO", "source file is a character
// device, not a regular file or a FIFO: %s"; "a block device" likewise) and a payload
// larger than its declared size are engine errors;
// transport, file-system and local-manifest read failures (the local time-out included)
// are passed up unchanged. Running out of memory anywhere in
// FetchManifest is passed up as ENOMEM ("fetch manifest: out of memory reading the
// manifest from %s", or "out of memory" when not even that fits). Sources and paths in
// messages are shown through text::clip(). No exception leaves these calls. Calls share
// nothing; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "selfupdate/error.h"
#include "selfupdate/manifest.h"

namespace vorlane::selfupdate {

inline constexpr std::string_view kUserAgent = "vorlane-agent-selfupdate/1";

// The largest manifest text accepted: room for tens of thousands of file entries.
inline constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;

// Fetches, decodes and structurally validates a manifest (trust is not judged here).
[[nodiscard]] Outcome<Manifest> FetchManifest(const std::string& source,
                                              std::chrono::milliseconds timeout);

// Puts the bytes of `src` at `dest` durably: the parent directory (and ancestors, 0755) is
// made first; `dest` is opened write-only, created or truncated, 0666 before the umask,
// without following a final symbolic link; data streamed with a bounded buffer, flushed,
// closed; then the directory is flushed. A failure after `dest` was opened may leave a
// partial `dest` (the caller discards its staging directory). With `maxBytes` >= 0 the copy
// stops as soon as the source proves longer than that, failing with the engine error
// "download %s: larger than the declared size of %d bytes" and setting `*exceeded` (when
// given) so a caller can word that refusal its own way; size and checksum are otherwise the
// caller's to check.
[[nodiscard]] Outcome<void> downloadOrCopy(const std::string& src, const std::string& dest,
                                           std::chrono::milliseconds timeout, int64_t maxBytes = -1,
                                           bool* exceeded = nullptr);

// The proxy for one request URL, as the usual environment rules choose it: none for
// loopback hosts and for hosts matched by no_proxy/NO_PROXY ("*", host names with their
// subdomains, ".suffix", IP addresses, IPv4 CIDR blocks, optional ":port"); otherwise
// http_proxy (then HTTP_PROXY) for http URLs and https_proxy (then HTTPS_PROXY) for https.
// `getenv` looks a variable up (std::getenv by default). Empty result: no proxy.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] std::string proxyForURL(std::string_view url, const EnvLookup& getenv = {});

}  // namespace vorlane::selfupdate
