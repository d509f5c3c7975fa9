// File-system failure messages in the agent's wording: "<op> <path>: <reason>", the
// reason being the C library's text with its first letter in lower case
// ("open /x/.agent_key: permission denied").
//
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorlane::agent {

[[nodiscard]] std::string errnoText(int err);
[[nodiscard]] std::string sysError(std::string_view op, std::string_view path, int err);

}  // namespace vorlane::agent
