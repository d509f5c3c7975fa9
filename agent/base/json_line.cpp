/*
 * Encodes a command's result object and prints it as one line on standard output. When encoding
 * fails, jout reports the error on standard error and returns kStatusMarshalError instead.
 * printOutOfMemoryLine writes a fixed line with raw writes and allocates nothing. It flushes the
 * stdio buffer first, so its bytes land after anything already printed.
 */
#include "base/json_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vorlane {

Status printJSONLine(const json::Object& result) {
  Result<std::string> encoded = json::encode(result);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // The newline written on its own: appending it could run out of memory.
  (void)std::fwrite(encoded->data(), 1, encoded->size(), stdout);
  (void)std::fputc('\n', stdout);
  (void)std::fflush(stdout);
  return {};
}

int marshalError(const Error& error) {
  std::fprintf(stderr, "vorlane-agent: marshal error: %s\n", error.message.c_str());
  return kStatusMarshalError;
}

int jout(const json::Object& result) {
  Status printed = printJSONLine(result);
  return printed ? 0 : marshalError(printed.error());
}

void printOutOfMemoryLine() noexcept {
  (void)std::fflush(stdout);
  static constexpr char kLine[] = R"({"error":"out of memory","ok":false})"
                                  "\n";
  // The literal without its newline and terminating NUL must equal kOutOfMemoryObject, so the
  // build fails if the two drift apart.
  static_assert(std::string_view(kLine, sizeof kLine - 2) == kOutOfMemoryObject);
  std::size_t done = 0;
  while (done < sizeof kLine - 1) {
    const ssize_t n = ::write(STDOUT_FILENO, kLine + done, sizeof kLine - 1 - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace vorlane
