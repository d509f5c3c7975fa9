// The output line of a command: one result object as compact JSON and a newline on
// standard output, and the exit status of a result that cannot be encoded. Shared by the
// command line and the update commands; main thread only, as commands run.
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace vorlane {

// The exit status of a command whose result cannot be encoded as JSON.
inline constexpr int kStatusMarshalError = 3;

// Encodes `result` and writes it and a newline on standard output (a failed write is
// ignored). When it cannot be encoded nothing is written and the encoder's error is
// returned: kOutOfMemory when memory ran out (isOutOfMemory()). Allocates nothing but the
// encoding, and throws nothing.
[[nodiscard]] Status printJSONLine(const json::Object& result);

// Writes "vorlane-agent: marshal error: <message>" and a newline on standard error and
// returns kStatusMarshalError.
[[nodiscard]] int marshalError(const Error& error);

// Prints the compact JSON of `result` and a newline on standard output and returns 0;
// when it cannot be encoded, writes the marshal error on standard error instead and
// returns 3. Every command prints its result through this.
[[nodiscard]] int jout(const json::Object& result);

// Writes kOutOfMemoryObject and a newline on standard output, after whatever the stream
// holds, with plain writes: allocates nothing, so it works when memory has run out. A
// failed write is ignored.
void printOutOfMemoryLine() noexcept;

}  // namespace vorlane
