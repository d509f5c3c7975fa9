// The request and response the handlers see: plain values, free of the HTTP library, so
// routes and handlers can be tested without a socket and the server library stays in
// one translation unit (http/server.cpp).
//
// A request and its body belong to the one connection thread that serves it; a handler
// fills the response and returns, and the server writes it afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlane::agent {

inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// The request body, read only when a handler asks for it: a refused request (wrong key,
// wrong method) never reads a byte of it. Each read goes on where the one before stopped.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The rest of the body; fails with kBodyTooLarge when it is longer than `limit` bytes
  // (known from the declared length before anything is read, when there is one), or with
  // the transport's message when it cannot be read. After a failure nothing more is read.
  // Memory running out while the body is read throws std::bad_alloc (both reads); that
  // too is a failure, and the server then closes the connection after the answer.
  [[nodiscard]] virtual Result<std::string> readAll(std::size_t limit) = 0;
  // Appends the next bytes of the body to `out`, at least one and at most `max` (> 0),
  // returning as soon as some have arrived; returns 0 once the body has ended.
  [[nodiscard]] virtual Result<std::size_t> readSome(std::string& out, std::size_t max) = 0;
};

// A body held in memory, for tests and for callers that already have it. readSome() hands
// out at most `piece` bytes a call, so tests can play a body that arrives in parts.
class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string body, std::size_t piece = std::string::npos)
      : body_(std::move(body)), piece_(piece) {}
  Result<std::string> readAll(std::size_t limit) override;
  Result<std::size_t> readSome(std::string& out, std::size_t max) override;
  [[nodiscard]] bool touched() const { return touched_; }

 private:
  std::string body_;
  std::size_t piece_;
  std::size_t read_ = 0;
  bool touched_ = false;
};

// The fields of a request head in arrival order, packed into one string as a length and
// the bytes of each name and value. A head of a great many tiny fields then costs about
// what it took on the wire (never more), where a pair of strings per field costs tens of
// bytes even for an empty one, and a client could multiply its memory by sending them.
class HeaderFields {
 public:
  void add(std::string_view name, std::string_view value);
  // The first value of the field, its name matched without regard to ASCII case.
  [[nodiscard]] std::optional<std::string> first(std::string_view name) const;
  // Bytes held for the fields (their packed size).
  [[nodiscard]] std::size_t packedSize() const { return packed_.size(); }

 private:
  std::string packed_;
};

struct HttpRequest {
  std::string method;    // exactly as sent, case included
  std::string target;    // the request target as sent
  std::string path;      // percent-decoded path of the target, without the query
  std::string rawQuery;  // text after the first "?", undecoded
  HeaderFields headers;
  BodySource* body = nullptr;  // never null while a handler runs

  // The first value of a header, its name matched without regard to ASCII case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every earlier value of the header (name compared without regard to case).
  void setHeader(std::string_view name, std::string value);
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

// Whether two texts are equal without regard to ASCII letter case, as HTTP compares field
// names and tokens.
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);

// Splits a target into the decoded path and the raw query; false when the path has a
// malformed percent escape.
[[nodiscard]] bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

// The fixed answers of a request that failed inside the service: 500 with one of these
// bodies. They are written as they stand, with no JSON value built, so they can still be
// given when memory is short.
inline constexpr std::string_view kInternalErrorBody = R"({"error":"internal error","ok":false})";
inline constexpr std::string_view kOutOfMemoryBody = kOutOfMemoryObject;

// Replaces whatever the response held with 500, "Content-Type" "application/json" and the
// fixed body. Running out of memory even for that throws std::bad_alloc.
void writeInternalError(HttpResponse& response);
void writeOutOfMemory(HttpResponse& response);

// JSON replies: "Content-Type" "application/json", the compact encoding as the body (no
// newline). A value that cannot be encoded (a non-finite number, memory running out) is
// never answered with the caller's status: the reply is writeInternalError()'s, or
// writeOutOfMemory()'s when the encoding ran out of memory. A temporary value is freed
// without allocating (json::release), however large.
void writeJSON(HttpResponse& response, const json::Object& value);
void writeJSON(HttpResponse& response, json::Object&& value);
void writeJSONStatus(HttpResponse& response, int status, const json::Object& value);
void writeJSONStatus(HttpResponse& response, int status, json::Object&& value);
// The same for a value that keeps its field order.
void writeJSONStatus(HttpResponse& response, int status, const json::Record& value);

// {"ok": false, "error": message}
[[nodiscard]] json::Object errorObject(std::string_view message);

}  // namespace vorlane::agent
