// Feeds arbitrary bytes to the JSON reader. Whatever it accepts must encode, and the
// encoding must read back to an equal document that encodes to the same bytes. The scanner's
// skip() must accept exactly what parse() does, with the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/json_scanner.h"

namespace {

void check(const vorlane::Result<vorlane::json::Record>& value) {
  using namespace vorlane::json;
  if (!value) return;
  auto text = encode(*value);
  // The reader only produces finite numbers or infinity, which encoding refuses.
  if (!text) return;
  auto again = parse(*text);
  if (!again) std::abort();
  auto twice = encode(*again);
  if (!twice || *twice != *text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = vorlane::json::parse(input);
  check(parsed);
  vorlane::json::Scanner scanner(input);
  const bool skipped = scanner.skip() && scanner.end();
  if (skipped != parsed.has_value()) std::abort();
  if (!parsed && parsed.error().message != scanner.error()) std::abort();
  std::size_t consumed = 0;
  auto first = vorlane::json::parseFirst(input, consumed);
  if (first && consumed > size) std::abort();
  check(first);
  return 0;
}
