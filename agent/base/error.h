// Errors as values. Every fallible call in the agent returns Result<T> (or Status) and
// never lets an exception cross a module boundary; a library that throws is caught
// where it is called and its message turned into an Error.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vorlane {

// One human-readable message; the agent's messages are fixed texts, so no codes.
struct Error {
  std::string message;
};

// The message of a failure that ran out of memory, in every module. It fits a string's own
// storage, so making the error needs no allocation.
inline constexpr std::string_view kOutOfMemory = "out of memory";
[[nodiscard]] inline bool isOutOfMemory(const Error& error) {
  return error.message == kOutOfMemory;
}
// The error object of such a failure, as answers and command lines give it: written as it
// stands, with no JSON value built, so that it can be given when memory is short.
inline constexpr std::string_view kOutOfMemoryObject = R"({"error":"out of memory","ok":false})";

namespace detail {

// In libc++ 16 (the C++ library of Xcode 15) std::expected<T, E> keeps its has-value flag
// right after the union of T and E, inside that union's tail padding when it has some
// (the padding of the larger of T and E, or the bytes that round the union up to the
// alignment of the other). Writing a whole T or E there, as its copy or move may do, then
// overwrites the flag: an expected that holds a value reads as an error or the other way
// round, and reading what is not there reads garbage (LLVM issue 68552, fixed by pull
// requests 68733 and 69673 in libc++ 18). The flag is safe exactly when the expected is
// larger than that union, which is what this asks of the library that builds it;
// libstdc++ always gives the flag bytes of its own.
template <class T, class E>
union ValueOrError {
  T value;
  E error;
};
template <class T, class E>
inline constexpr bool kFlagHasOwnStorage = sizeof(std::expected<T, E>) > sizeof(ValueOrError<T, E>);
template <class E>
inline constexpr bool kFlagHasOwnStorage<void, E> = sizeof(std::expected<void, E>) > sizeof(E);

// The case the rule must not miss: 28 bytes ending in 3 of padding beside the 24 bytes
// (alignment 8) of Error. Comparing with the larger size alone (28) passes it, yet the
// union rounds up to 32 and libc++ 16 puts the flag at offset 25, inside the value.
struct TailPaddedValue {
  TailPaddedValue() {}
  int a[6];
  char c;
};
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 180000
static_assert(!kFlagHasOwnStorage<TailPaddedValue, Error>,
              "the padding check passes a value whose tail padding holds the flag");
#elif defined(__GLIBCXX__)
static_assert(kFlagHasOwnStorage<TailPaddedValue, Error>,
              "libstdc++ keeps the flag after the union: the check must not refuse it there");
#endif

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
