// Lexical path helpers of the front ends: joining and cleaning without touching the file
// system, the way the key-file and digest-file locations are formed.
//
// Pure functions; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vorlane::agent {

// The shortest lexically equal path: doubled separators and "." elements removed, ".."
// resolved against the element before it ("/.." stays "/"), no trailing separator; the
// empty path cleans to ".".
[[nodiscard]] std::string cleanPath(std::string_view path);

// The non-empty parts joined with one "/" between them, then cleaned; "" when every part
// is empty.
[[nodiscard]] std::string joinPath(std::initializer_list<std::string_view> parts);

// Everything before the last "/", cleaned ("." for a bare name, "/" for a root entry).
[[nodiscard]] std::string dirName(std::string_view path);

}  // namespace vorlane::agent
