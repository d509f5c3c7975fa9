#include "http/message.h"

#include <algorithm>

#include "http/query.h"

namespace vorlane::agent {
namespace {

// A length as base-128 digits, low digits first, the high bit set on all but the last: one
// byte up to 127, so a field never takes more here than its name, ":" and CRLF on the wire.
void appendLength(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

std::size_t readLength(std::string_view packed, std::size_t& at) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(packed[at++]);
    n |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return n;
  }
}

std::string_view readText(std::string_view packed, std::size_t& at) {
  const std::size_t n = readLength(packed, at);
  std::string_view text = packed.substr(at, n);
  at += n;
  return text;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

void HeaderFields::add(std::string_view name, std::string_view value) {
  appendLength(packed_, name.size());
  packed_.append(name);
  appendLength(packed_, value.size());
  packed_.append(value);
}

std::optional<std::string> HeaderFields::first(std::string_view name) const {
  std::size_t at = 0;
  while (at < packed_.size()) {
    const std::string_view key = readText(packed_, at);
    const std::string_view value = readText(packed_, at);
    if (equalFold(key, name)) return std::string(value);
  }
  return std::nullopt;
}

Result<std::string> StringBody::readAll(std::size_t limit) {
  touched_ = true;
  if (body_.size() - read_ > limit) return fail(std::string(kBodyTooLarge));
  std::string rest = body_.substr(read_);
  read_ = body_.size();
  return rest;
}

Result<std::size_t> StringBody::readSome(std::string& out, std::size_t max) {
  touched_ = true;
  const std::size_t n = std::min({max, piece_, body_.size() - read_});
  out.append(body_, read_, n);
  read_ += n;
  return n;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  return headers.first(name);
}

void HttpResponse::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return std::nullopt;
}

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  // An absolute-form target names the same resource as its path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && equalFold(target.substr(0, scheme.size()), scheme)) {
      size_t slash = target.find_first_of("/?", scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  size_t q = target.find('?');
  rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  std::optional<std::string> decoded = percentDecode(target.substr(0, q), false);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

namespace {

void writeFixed(HttpResponse& response, std::string_view body) {
  response.headers.clear();
  response.setHeader("Content-Type", "application/json");
  response.status = 500;
  response.body = body;
}

template <class Json>
void writeEncoded(HttpResponse& response, int status, const Json& value) {
  Result<std::string> encoded = json::encode(value);
  if (!encoded) {
    // An answer that cannot be given must not read as a success with nothing in it.
    if (json::isOutOfMemory(encoded.error())) {
      writeOutOfMemory(response);
    } else {
      writeInternalError(response);
    }
    return;
  }
  response.setHeader("Content-Type", "application/json");
  response.status = status;
  response.body = std::move(*encoded);
}

}  // namespace

void writeInternalError(HttpResponse& response) { writeFixed(response, kInternalErrorBody); }

void writeOutOfMemory(HttpResponse& response) { writeFixed(response, kOutOfMemoryBody); }

void writeJSONStatus(HttpResponse& response, int status, const json::Object& value) {
  writeEncoded(response, status, value);
}

void writeJSONStatus(HttpResponse& response, int status, json::Object&& value) {
  json::ReleaseOnExit release(value);
  writeEncoded(response, status, value);
}

void writeJSONStatus(HttpResponse& response, int status, const json::Record& value) {
  writeEncoded(response, status, value);
}

void writeJSON(HttpResponse& response, const json::Object& value) {
  writeJSONStatus(response, 200, value);
}

void writeJSON(HttpResponse& response, json::Object&& value) {
  writeJSONStatus(response, 200, std::move(value));
}

json::Object errorObject(std::string_view message) {
  return json::makeObject([&](json::Object& o) {
    o["ok"] = false;
    o["error"] = std::string(message);
  });
}

}  // namespace vorlane::agent
