// Hands a handler one request as the server does once it has parsed it: the method, the
// decoded path, the raw query and a body the handler may read. The caller keeps the body,
// so that it can tell afterwards whether the handler read it.
#pragma once

#include <string>
#include <utility>

#include "http/message.h"

namespace vorlane::agent::testing {

inline HttpResponse serve(const Handler& handler, std::string method, std::string path,
                          StringBody& body, std::string rawQuery = "") {
  HttpRequest req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.rawQuery = std::move(rawQuery);
  req.body = &body;
  HttpResponse res;
  handler(req, res);
  return res;
}

}  // namespace vorlane::agent::testing
