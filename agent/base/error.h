// Errors as values. Every fallible call in the agent returns Result<T> (or Status) and
// never lets an exception cross a module boundary; a library that throws is caught
// where it is called and its message turned into an Error.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vorlane {

// One human-readable message; the agent's messages are fixed texts, so no codes.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace vorlane
