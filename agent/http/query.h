// URL query strings as the handlers read them: pairs split on "&", key and value split at
// the first "=", both percent-decoded with "+" as a space. A pair that cannot be decoded
// (a bad escape, or a ";" which some servers treat as a separator) is skipped. The
// percent-decoding is shared with request paths, which keep "+" as it is.
//
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlane::agent {

class Query {
 public:
  [[nodiscard]] static Query parse(std::string_view raw);

  [[nodiscard]] bool has(std::string_view key) const;
  // The first value of `key`; nullopt when the key is absent.
  [[nodiscard]] std::optional<std::string> first(std::string_view key) const;
  // Every value of `key`, in order of appearance.
  [[nodiscard]] std::vector<std::string> all(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Percent-decoding, nullopt on a malformed escape. "+" reads as a space where plusAsSpace
// is set (query strings) and stays itself where it is not (request paths).
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace);

}  // namespace vorlane::agent
