// The update client's one HTTP exchange: GET with redirects followed hop by hop, so that
// every hop gets its own scheme check and proxy choice. Internal to the engine.
//
// The body goes to a sink only once the final response is known to be a success (2xx);
// for any other final status nothing of the body is read. Transport failures (request
// building, connection, TLS, time-out, redirect limit, unsupported scheme, a body cut
// short) are passed up; a sink's own failure is returned as the sink gave it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "selfupdate/error.h"

namespace vorlane::selfupdate {

struct BodySink {
  // Called once, before any data, when the final response is a success.
  std::function<Outcome<void>()> begin;
  std::function<Outcome<void>(std::string_view chunk)> data;
};

inline constexpr int kMaxRedirects = 10;

// libcurl's global set-up, once at start before any other thread runs (a second call after
// success does nothing), with the engine's allocators (library_memory.h). Until it has
// succeeded httpGet() fails. Running out of memory is passed up as that ("HTTP client: out
// of memory"), and so it is in httpGet() ("Get %q: out of memory") when a step of libcurl's
// fails while one of its allocations on the calling thread failed, whatever code or text
// libcurl gives then.
[[nodiscard]] Outcome<void> setUpHTTPClient();

// The final status code (any value); the body was delivered to `sink` only for 2xx.
[[nodiscard]] Outcome<int> httpGet(const std::string& url, std::chrono::milliseconds timeout,
                                   const BodySink& sink);

}  // namespace vorlane::selfupdate
