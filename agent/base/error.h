// Errors as values. Every fallible call in the agent returns Result<T> (or Status) and
// never lets an exception cross a module boundary; a library that throws is caught
// where it is called and its message turned into an Error.
#pragma once

#include <algorithm>
#include <expected>
#include <string>
#include <utility>

namespace vorlane {

// One human-readable message; the agent's messages are fixed texts, so no codes.
struct Error {
  std::string message;
};

namespace detail {

// In libc++ 16 (the C++ library of Xcode 15) std::expected<T, E> keeps its has-value flag
// in the tail padding of the value when T has some. Writing a whole T there, as its copy
// or move may do, then overwrites the flag: an expected that holds a value reads as an
// error, and reading that error reads garbage (LLVM issue 70494, fixed in libc++ 18). The
// flag is safe exactly when it has bytes of its own, which is what this asks of the
// library that builds it; libstdc++ always gives it some.
template <class T>
inline constexpr bool kFlagHasOwnStorage =
    sizeof(std::expected<T, Error>) > std::max(sizeof(T), sizeof(Error));

template <class T>
struct CheckedResult {
  static_assert(kFlagHasOwnStorage<T>,
                "Result<T> of a T that ends in padding: the libc++ of Xcode 15 keeps the "
                "has-value flag of std::expected in that padding, where copying a T "
                "overwrites it. Give T no tail padding (order or widen its members so that "
                "its size is used to the end) or hand the value back another way, e.g. as "
                "an out-parameter beside a Status.");
  using type = std::expected<T, Error>;
};

}  // namespace detail

// Every Result type passes the layout check above where it is named.
template <class T>
using Result = typename detail::CheckedResult<T>::type;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace vorlane
