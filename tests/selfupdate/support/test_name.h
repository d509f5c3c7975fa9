// Readable names for parameterised tests, made from a case's free-text description.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace vorlane::selfupdate::testing {

// Letters and digits kept, every other run of characters one "_"; "empty" when nothing is
// left, since a parameterised test name may not be empty.
inline std::string testName(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "empty" : out;
}

}  // namespace vorlane::selfupdate::testing
