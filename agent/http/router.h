// The service's route table: exact paths (no prefixes, no trailing-slash forgiveness),
// the agent-key check in front of every authenticated route, and the method checks the
// handlers share.
//
// Routes are registered before the server starts and never change afterwards, so
// dispatch() may run on many connection threads at once without a lock.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "http/message.h"

namespace vorlane::agent {

inline constexpr std::string_view kAgentKeyHeader = "X-Vorlane-Agent-Key";
inline constexpr std::string_view kKeyRefusal = "missing or wrong X-Vorlane-Agent-Key";
inline constexpr std::string_view kNotFoundBody = "404 page not found\n";

class Router {
 public:
  // A second registration of the same path replaces the first.
  void handle(std::string path, Handler handler);
  // Runs the handler registered for exactly request.path; any other path gets 404 with
  // the plain-text kNotFoundBody and no key check. A handler that runs out of memory
  // (std::bad_alloc) is answered with writeOutOfMemory(); any other exception, or one
  // thrown while answering that, leaves dispatch().
  void dispatch(const HttpRequest& request, HttpResponse& response) const;
  [[nodiscard]] bool has(const std::string& path) const { return routes_.contains(path); }

 private:
  std::unordered_map<std::string, Handler> routes_;
};

// Wraps `handler` in the key check: the first "X-Vorlane-Agent-Key" value must equal
// `key` byte for byte (compared in constant time), else 401 with kKeyRefusal before the
// handler, its method check or any body read runs.
[[nodiscard]] Handler requireAgentKey(std::string key, Handler handler);

// The method checks: true when the method is exactly "GET" / "POST"; otherwise the 405
// answer {"ok": false, "error": "GET only" | "POST only"} is written and false returned.
[[nodiscard]] bool requireGet(const HttpRequest& request, HttpResponse& response);
[[nodiscard]] bool requirePost(const HttpRequest& request, HttpResponse& response);

}  // namespace vorlane::agent
