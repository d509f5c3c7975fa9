// The update engine's error model.
//
// Every fallible engine call returns Outcome<T>. Its failure is one of two kinds, and the
// front ends answer them differently:
//   - Kind::Engine: a failure the engine words itself (policy and validation rules, anchored
//     path refusals, checksum and size mismatches, a non-success HTTP status, a local payload
//     source that cannot be opened, a manifest that does not decode). This is the engine's
//     `Error` type: it holds only its message and never wraps another failure; where it reports
//     an underlying failure, that failure's text is inserted into the message. Answered 400.
//   - Kind::Passed: a failure reported by the file system, the HTTP transport or the JSON
//     reader/writer, passed up unchanged. File-system messages read like the platform's
//     ("open /x/y: no such file or directory", "rename a b: permission denied") and keep the
//     errno in `code` so callers can test for a missing file. Running out of memory is
//     passed up the same way, as ENOMEM (outOfMemory() below). Answered 502.
// Callers decide by `kind` alone, never by parsing the message.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <utility>

#include "base/error.h"

namespace vorlane::selfupdate {

struct Failure {
  enum class Kind { Engine, Passed };
  Kind kind = Kind::Engine;
  std::string message;
  // errno of a passed-up file-system failure, else 0. A long, not an int: it ends the
  // struct without padding, which an Outcome's flag would otherwise share (base/error.h).
  long code = 0;

  [[nodiscard]] bool isEngine() const { return kind == Kind::Engine; }
  [[nodiscard]] const std::string& Error() const { return message; }
};

template <class T>
using Outcome = CheckedExpected<T, Failure>;

// An engine-worded failure (the engine's `Error`).
[[nodiscard]] inline std::unexpected<Failure> engineError(std::string message) {
  return std::unexpected<Failure>(Failure{Failure::Kind::Engine, std::move(message), 0});
}

// A failure of the file system, transport or JSON reader, passed up unchanged.
[[nodiscard]] inline std::unexpected<Failure> passedError(std::string message, int code = 0) {
  return std::unexpected<Failure>(Failure{Failure::Kind::Passed, std::move(message), code});
}

// Re-raises an existing failure unchanged (keeps its kind, message and code).
[[nodiscard]] inline std::unexpected<Failure> forward(Failure failure) {
  return std::unexpected<Failure>(std::move(failure));
}

// Running out of memory is passed up like the system's ENOMEM (callers tell it apart with
// isOutOfMemory()). Its shortest message fits a string's own storage, so that failure is
// made without allocating.
[[nodiscard]] inline std::unexpected<Failure> outOfMemory() noexcept {
  return std::unexpected<Failure>(
      Failure{Failure::Kind::Passed, std::string(vorlane::kOutOfMemory), ENOMEM});
}

// The same with the message `describe()` gives ("<operation>: ..."), or kOutOfMemory alone
// when even that cannot be allocated. Never throws.
template <class Describe>
[[nodiscard]] std::unexpected<Failure> outOfMemory(Describe describe) noexcept {
  try {
    return passedError(describe(), ENOMEM);
  } catch (...) {
    return outOfMemory();
  }
}

[[nodiscard]] inline bool isOutOfMemory(const Failure& failure) {
  return failure.kind == Failure::Kind::Passed && failure.code == ENOMEM;
}

// A base-library error (JSON reader or writer) passed up unchanged; one that ran out of
// memory stays that (outOfMemory()).
[[nodiscard]] inline std::unexpected<Failure> passedError(const vorlane::Error& error) {
  if (vorlane::isOutOfMemory(error)) return outOfMemory();
  return passedError(error.message);
}

// True for a passed-up file-system failure that means "no such file or directory".
[[nodiscard]] inline bool isNotExist(const Failure& failure) {
  return failure.kind == Failure::Kind::Passed && failure.code == ENOENT;
}

}  // namespace vorlane::selfupdate
