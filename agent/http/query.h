// URL query strings as the handlers read them: pairs split on "&", key and value split at
// the first "=", both percent-decoded with "+" as a space. A pair that cannot be decoded
// (a bad escape, or a ";" which some servers treat as a separator) is skipped. The
// percent-decoding is shared with request paths, which keep "+" as it is.
//
// A Query keeps the text alone and each lookup reads it afresh, so a query of a great many
// pairs costs no more than its bytes; a lookup costs one pass over the text.
//
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::agent {

// Percent-decoding, nullopt on a malformed escape. "+" reads as a space where plusAsSpace
// is set (query strings) and stays itself where it is not (request paths).
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace);

class Query {
 public:
  // Keeps a copy of `raw`, the text after "?".
  [[nodiscard]] static Query parse(std::string_view raw);

  [[nodiscard]] bool has(std::string_view key) const;
  // The first value of `key`; nullopt when the key is absent.
  [[nodiscard]] std::optional<std::string> first(std::string_view key) const;
  // Every value of `key`, in order of appearance.
  [[nodiscard]] std::vector<std::string> all(std::string_view key) const;
  // Calls visit(value) with each value of `key` in turn, in order of appearance, until it
  // returns false; only the value at hand is held.
  template <class Visit>
  void forEach(std::string_view key, Visit&& visit) const {
    std::string_view value;
    for (std::size_t at = 0; (at = find(key, at, value)) != std::string_view::npos;) {
      if (!visit(*percentDecode(value, true))) return;
    }
  }

 private:
  // Finds the first pair of `key` that starts at or after offset `from`: sets `value` to its
  // value, still encoded (and known to decode), and returns the offset just past the pair;
  // npos when there is none.
  [[nodiscard]] std::size_t find(std::string_view key, std::size_t from,
                                 std::string_view& value) const;

  std::string raw_;
};

}  // namespace vorlane::agent
