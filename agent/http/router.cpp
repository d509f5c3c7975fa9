#include "http/router.h"

#include <openssl/crypto.h>

#include <new>

namespace vorlane::agent {

void Router::handle(std::string path, Handler handler) {
  routes_[std::move(path)] = std::move(handler);
}

void Router::dispatch(const HttpRequest& request, HttpResponse& response) const {
  auto it = routes_.find(request.path);
  if (it == routes_.end()) {
    response.status = 404;
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.body = kNotFoundBody;
    return;
  }
  // Running out of memory ends this request with an answer that says so; the server's own
  // last resort still stands behind this should even that answer not fit.
  try {
    it->second(request, response);
  } catch (const std::bad_alloc&) {
    writeOutOfMemory(response);
  }
}

Handler requireAgentKey(std::string key, Handler handler) {
  return [key = std::move(key), handler = std::move(handler)](const HttpRequest& request,
                                                              HttpResponse& response) {
    std::string given = request.header(kAgentKeyHeader).value_or("");
    // The length is not secret (always 64); the bytes are compared without an early exit.
    bool match = !given.empty() && given.size() == key.size() &&
                 CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
    if (!match) {
      writeJSONStatus(response, 401, errorObject(kKeyRefusal));
      return;
    }
    handler(request, response);
  };
}

bool requireGet(const HttpRequest& request, HttpResponse& response) {
  if (request.method == "GET") return true;
  writeJSONStatus(response, 405, errorObject("GET only"));
  return false;
}

bool requirePost(const HttpRequest& request, HttpResponse& response) {
  if (request.method == "POST") return true;
  writeJSONStatus(response, 405, errorObject("POST only"));
  return false;
}

}  // namespace vorlane::agent
