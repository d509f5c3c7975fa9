#include "selfupdate/url.h"

#include "base/text.h"

namespace vorlane::selfupdate {

std::optional<URLParts> splitURL(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  // The scheme must start with a letter; after that, digits, "+", "." and "-" are also allowed.
  for (std::size_t i = 0; i < sep; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
    if (!(letter || (i > 0 && other))) return std::nullopt;
  }
  URLParts parts;
  parts.scheme = text::toLowerAscii(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // Bracketed IPv6 literal: "[::1]:443" gives host "[::1]" and port "443"; text after "]" that
  // does not start with ":" is ignored.
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      parts.host = authority;  // malformed; the client refuses it
      return parts;
    }
    parts.host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (rest.starts_with(":")) parts.port = rest.substr(1);
    return parts;
  }
  // The last colon separates the port, so "h:" gives an empty port.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    parts.host = authority.substr(0, colon);
    parts.port = authority.substr(colon + 1);
  } else {
    parts.host = authority;
  }
  return parts;
}

}  // namespace vorlane::selfupdate
