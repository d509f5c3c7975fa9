#include "selfupdate/http_get.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include "base/text.h"
#include "selfupdate/fetch.h"
#include "selfupdate/library_memory.h"
#include "selfupdate/url.h"

namespace vorlane::selfupdate {

namespace {

constexpr long kBufferSize = 256 * 1024;

// Set by setUpHTTPClient(): libcurl's global set-up must run before any other thread may
// use it, and a set-up that failed leaves nothing a transfer could rely on.
std::atomic<bool> curlReady{false};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

struct Exchange {
  const BodySink* sink = nullptr;
  int status = 0;
  std::string location;
  bool stopped = false;  // ended after the headers: a redirect or a failure status
  bool begun = false;
  std::optional<Failure> sinkFailure;
};

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

int parseStatus(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    status = status * 10 + (line[i] - '0');
    if (status > 999) return 0;
  }
  return status;
}

std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  std::string_view line = withoutLineEnd(std::string_view(buffer, length));
  if (line.starts_with("HTTP/")) {
    ex->status = parseStatus(line);
    ex->location.clear();
    return length;
  }
  if (line.empty()) {
    if (ex->status >= 100 && ex->status < 200) return length;  // interim response
    // Stop before the body of anything but a success: a redirect is followed by us and a
    // failure status is all the caller needs.
    if (!isSuccess(ex->status)) {
      ex->stopped = true;
      return 0;
    }
    if (ex->sink->begin) {
      if (auto began = ex->sink->begin(); !began) {
        ex->sinkFailure = began.error();
        return 0;
      }
    }
    ex->begun = true;
    return length;
  }
  constexpr std::string_view kLocation = "location:";
  if (line.size() >= kLocation.size() &&
      text::toLowerAscii(line.substr(0, kLocation.size())) == kLocation) {
    ex->location = text::trim(line.substr(kLocation.size()));
  }
  return length;
}

std::size_t onBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (!ex->begun) return 0;
  if (auto taken = ex->sink->data(std::string_view(buffer, length)); !taken) {
    ex->sinkFailure = taken.error();
    return 0;
  }
  return length;
}

// libcurl calls these from C: an exception (a sink running out of memory) must not unwind
// through it, so it ends the transfer as the sink's failure instead.
template <auto Callback>
std::size_t guarded(char* buffer, std::size_t size, std::size_t count, void* user) noexcept {
  try {
    return Callback(buffer, size, count, user);
  } catch (const std::bad_alloc&) {
    // Moving the failure in allocates nothing.
    static_cast<Exchange*>(user)->sinkFailure =
        outOfMemory([] { return std::string("reading the response: out of memory"); }).error();
    return 0;
  } catch (const std::exception& e) {
    try {
      static_cast<Exchange*>(user)->sinkFailure =
          Failure{Failure::Kind::Passed, std::string("reading the response: ") + e.what(), 0};
    } catch (...) {
      // Without room for the message the transfer still ends, as libcurl's write error.
    }
    return 0;
  } catch (...) {
    return 0;
  }
}

// The lower-case scheme, or empty when the text does not start with "scheme://".
std::string schemeOf(const std::string& url) {
  auto parts = splitURL(url);
  return parts ? parts->scheme : std::string();
}

std::string prefix(const std::string& url) { return "Get " + text::quote(url) + ": "; }

std::unexpected<Failure> outOfMemoryIn(const std::string& url) {
  return outOfMemory([&] { return prefix(url) + "out of memory"; });
}

Outcome<std::string> resolveLocation(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return outOfMemoryIn(base);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  char* resolved = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &resolved, 0);
  if (rc != CURLUE_OK) {
    return passedError(prefix(base) + "failed to parse Location header " + text::quote(location) +
                       ": " + curl_url_strerror(rc));
  }
  std::string out(resolved);
  curl_free(resolved);
  return out;
}

}  // namespace

Outcome<void> setUpHTTPClient() {
  if (curlReady.load()) return {};
  CURLcode rc = curl_global_init_mem(CURL_GLOBAL_DEFAULT, libraryMalloc, libraryFree,
                                     libraryRealloc, libraryStrdup, libraryCalloc);
  if (rc == CURLE_OUT_OF_MEMORY) {
    return outOfMemory([] { return std::string("HTTP client: out of memory"); });
  }
  if (rc != CURLE_OK) return passedError(std::string("HTTP client: ") + curl_easy_strerror(rc));
  curlReady.store(true);
  return {};
}

Outcome<int> httpGet(const std::string& url, std::chrono::milliseconds timeout,
                     const BodySink& sink) {
  if (!curlReady.load()) return passedError(prefix(url) + "the HTTP client is not set up");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // libcurl takes the URL as a C string: anything after a NUL byte would be dropped silently.
  if (url.find('\0') != std::string::npos) {
    return passedError(prefix(url) + "invalid control character in URL");
  }
  std::string current = url;
  for (int hop = 0;; ++hop) {
    std::string scheme = schemeOf(current);
    if (scheme != "http" && scheme != "https") {
      return passedError(prefix(current) + "unsupported protocol scheme " + text::quote(scheme));
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      return passedError(prefix(current) + "time-out of " + std::to_string(timeout.count()) +
                         " ms exceeded while following redirects");
    }
    // A step of libcurl's that fails while one of its allocations on this thread failed
    // ran out of memory, whatever code or text it gives (library_memory.h).
    const std::uint64_t failedBefore = failedLibraryAllocations();
    const auto ranOutOfMemory = [&](CURLcode code) {
      return code == CURLE_OUT_OF_MEMORY || failedLibraryAllocations() != failedBefore;
    };
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    // Once the library is set up, making a handle fails only for want of memory.
    if (!h) return outOfMemoryIn(current);
    char errors[CURL_ERROR_SIZE] = {};
    Exchange ex;
    ex.sink = &sink;
    const std::string proxy = proxyForURL(current);
    CURL* c = h.get();
    // The options the safety of the download rests on are checked: a libcurl that refuses
    // one (before 7.85, CURLOPT_PROTOCOLS_STR) would otherwise go on without it. So is the
    // user agent, which a copy that ran out of memory would drop.
    for (CURLcode set : {
             curl_easy_setopt(c, CURLOPT_URL, current.c_str()),
             curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L),
             curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"),
             curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
             curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L),
             curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count())),
             // Both explicitly, so libcurl never consults the environment with its own rules.
             curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str()),
             curl_easy_setopt(c, CURLOPT_NOPROXY, ""),
             curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
             curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, guarded<onHeader>),
             curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex),
             curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, guarded<onBody>),
             curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex),
             curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str()),
         }) {
      if (set != CURLE_OK && ranOutOfMemory(set)) return outOfMemoryIn(current);
      if (set != CURLE_OK) {
        return passedError(prefix(current) +
                           "cannot set up the HTTP client: " + curl_easy_strerror(set));
      }
    }
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
    CURLcode rc = curl_easy_perform(c);

    if (ex.sinkFailure) return forward(*ex.sinkFailure);
    if (ex.stopped) {
      if (isRedirect(ex.status) && !ex.location.empty()) {
        if (hop + 1 > kMaxRedirects) {
          return passedError(prefix(current) + "stopped after " + std::to_string(kMaxRedirects) +
                             " redirects");
        }
        auto next = resolveLocation(current, ex.location);
        if (!next) return forward(next.error());
        current = *next;
        continue;
      }
      return ex.status;
    }
    if (rc != CURLE_OK && ranOutOfMemory(rc)) return outOfMemoryIn(current);
    if (rc != CURLE_OK) {
      return passedError(prefix(current) + (errors[0] != '\0' ? errors : curl_easy_strerror(rc)));
    }
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (!ex.begun && isSuccess(static_cast<int>(code)) && sink.begin) {
      if (auto began = sink.begin(); !began) return forward(began.error());
    }
    return static_cast<int>(code);
  }
}

}  // namespace vorlane::selfupdate
