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
// in the tail padding of the value or the error, when the larger of the two has some.
// Writing a whole T or E there, as its copy or move may do, then overwrites the flag: an
// expected that holds a value reads as an error or the other way round, and reading what
// is not there reads garbage (LLVM issue 70494, fixed in libc++ 18). The flag is safe
// exactly when it has bytes of its own, which is what this asks of the library that
// builds it; libstdc++ always gives it some.
template <class T, class E>
inline constexpr bool kFlagHasOwnStorage = sizeof(std::expected<T, E>) > std::max(sizeof(T),
                                                                                  sizeof(E));
template <class E>
inline constexpr bool kFlagHasOwnStorage<void, E> = sizeof(std::expected<void, E>) > sizeof(E);

template <class T, class E>
struct CheckedExpected {
  static_assert(kFlagHasOwnStorage<T, E>,
                "std::expected<T, E> (a Result<T> or Outcome<T>) of a T or E that ends in "
                "padding: the libc++ of Xcode 15 keeps the has-value flag there, where "
                "copying a T or E overwrites it. Give the type no tail padding (order or "
                "widen its members so that its size is used to the end) or hand the value "
                "back another way, e.g. as an out-parameter beside a Status.");
  using type = std::expected<T, E>;
};

}  // namespace detail

// std::expected<T, E>, checked where it is named to keep its flag apart from T and E (see
// above). Every result type of the agent is one. T cannot be deduced through it: a
// template over results takes the whole type.
template <class T, class E>
using CheckedExpected = typename detail::CheckedExpected<T, E>::type;

template <class T>
using Result = CheckedExpected<T, Error>;
using Status = CheckedExpected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace vorlane
