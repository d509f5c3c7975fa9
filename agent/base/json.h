// The agent's JSON conventions, shared by every front end and the update engine.
//
// Writing: compact; `Object` (nlohmann::json) lists keys in byte order, `Record`
// (nlohmann::ordered_json) keeps insertion order; <, >, &, U+2028 and U+2029 are written
// as \u003c-style escapes; each byte that is not valid UTF-8 is written as \ufffd;
// integers plain; doubles in the shortest text that reads back, laid out as ECMAScript
// prints numbers (100, 1e-7, 1e+21, -0 as 0). NaN or infinity fails the whole encode, and so
// does running out of memory (with kOutOfMemory).
//
// Reading: parse() builds a Record in document order. Strings are repaired, not
// refused: each invalid UTF-8 byte and each lone surrogate escape reads as U+FFFD.
// Numbers written without fraction or exponent that fit int64 (or uint64) are stored as
// integers, every other number as a double (out of range: infinity), so the binding
// helpers below can enforce field types. No exception ever leaves this module: running
// out of memory while reading fails with kOutOfMemory, the partly read value released
// without allocating.
//
// Releasing: nlohmann's destructor moves the children of a container onto a stack it
// allocates before freeing them; should that allocation fail, it throws from a noexcept
// destructor and the process ends. A value that may be large, or that is freed while
// memory is short, is freed with release() (or ReleaseOnExit) instead, which allocates
// nothing.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vorlane::json {

using Object = nlohmann::json;          // result objects: keys in byte order
using Record = nlohmann::ordered_json;  // fixed-order records and parsed documents

// Maximum nesting depth accepted by the reader; deeper input is an error, not a crash.
inline constexpr int kMaxDepth = 512;

// A reader or writer failure that ran out of memory has the shared message (base/error.h).
using vorlane::isOutOfMemory;
using vorlane::kOutOfMemory;

// Frees the children of `value` leaves first, so that nothing is allocated; `value` is left
// an empty container (or the scalar it was).
void release(Record& value) noexcept;
void release(Object& value) noexcept;

// Releases the value it names that way when it goes out of scope, on every path out.
template <class Json>
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(Json& value) noexcept : value_(value) {}
  ~ReleaseOnExit() { release(value_); }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  Json& value_;
};

// An object filled member by member by `fill(object)`, for values that must survive memory
// running short. nlohmann's initializer lists ({{"key", value}, ...}) build each member as
// a temporary [key, value] array whose release allocates; filling in place frees nothing
// but what it replaces, and should `fill` throw, what it had filled is released before the
// exception goes on. A nested object is assigned Json::object() before its members: the
// library's own conversion of a null member into an object leaves a value without storage
// when that allocation fails. A Record keeps its members in a vector whose growth copies
// them (their keys are const), and a failed copy of a container is freed by the library:
// reserve a Record's members first when one of them is a container.
template <class Json = Object, class Fill>
[[nodiscard]] Json makeObject(Fill&& fill) {
  Json value = Json::object();
  try {
    fill(value);
  } catch (...) {
    release(value);
    throw;
  }
  return value;
}

[[nodiscard]] Result<std::string> encode(const Object& value);
[[nodiscard]] Result<std::string> encode(const Record& value);

// The writer's pieces, for callers that assemble JSON text themselves: a string with
// the escapes above, and a finite double in the ECMAScript layout (NaN or infinity
// fails and appends nothing).
void appendString(std::string& out, std::string_view s);
[[nodiscard]] Status appendNumber(std::string& out, double value);

// The whole text must be one JSON value (surrounding white space allowed).
[[nodiscard]] Result<Record> parse(std::string_view text);
// Reads only the first JSON value of text; whatever follows it is ignored. Like a
// stream decoder it fails with "EOF" when text holds only white space and with
// "unexpected EOF" when the value is cut short. `consumed` receives the offset just past
// the value.
[[nodiscard]] Result<Record> parseFirst(std::string_view text);
[[nodiscard]] Result<Record> parseFirst(std::string_view text, std::size_t& consumed);

// Binding of parsed values to record fields. find() matches an object key without
// regard to (ASCII and Unicode simple) case and returns the last match, or nullptr when
// there is none. The read* helpers leave `out` unchanged and succeed for nullptr or
// JSON null; a wrong JSON type, a fraction or out-of-range value for an integer, or a
// non-finite double fails with a message naming `field`.
[[nodiscard]] const Record* find(const Record& object, std::string_view name);
// Whether an object's key names field `name`, as find() matches them.
[[nodiscard]] bool keyMatches(std::string_view key, std::string_view name);
[[nodiscard]] Status readInt64(const Record* value, std::string_view field, int64_t& out);
[[nodiscard]] Status readDouble(const Record* value, std::string_view field, double& out);
[[nodiscard]] Status readString(const Record* value, std::string_view field, std::string& out);
[[nodiscard]] Status readBool(const Record* value, std::string_view field, bool& out);
[[nodiscard]] Status readStringList(const Record* value, std::string_view field,
                                    std::vector<std::string>& out);

// The word the binding messages use for a value's JSON type: "object", "array", "string",
// "bool" or "number". Null (or any other kind) is named `other`, since callers word that
// case differently.
[[nodiscard]] const char* typeName(const Record& value, const char* other);

}  // namespace vorlane::json
