#include "sys_error.h"

#include <cctype>
#include <cstring>

namespace vorlane::agent {

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  std::string text = strerror_r(err, buf, sizeof buf);
#else
  std::string text = strerror_r(err, buf, sizeof buf) == 0 ? buf : "unknown error";
#endif
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string sysError(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += errnoText(err);
  return out;
}

}  // namespace vorlane::agent
