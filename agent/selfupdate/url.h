// Lexical URL pieces for the update client's own decisions (scheme check, proxy choice);
// libcurl does the real parsing of what it fetches. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlane::selfupdate {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // as written; IPv6 literals keep their brackets
  std::string port;    // empty when not written
};

// None when `url` has no "scheme://" prefix.
[[nodiscard]] std::optional<URLParts> splitURL(std::string_view url);

}  // namespace vorlane::selfupdate
