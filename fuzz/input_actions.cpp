// Feeds arbitrary bytes to the input list decoder. Keeping only the first actions must not
// change the answer: the same error, or the same count with the same first actions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/input_action.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vorlane::desktop::decodeInputActions;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto all = decodeInputActions(input);
  for (std::size_t keep : {0, 1, 3}) {
    const auto part = decodeInputActions(input, keep);
    if (part.has_value() != all.has_value()) std::abort();
    if (!all) {
      if (part.error().message != all.error().message) std::abort();
      continue;
    }
    if (part->count != all->size()) std::abort();
    const std::size_t kept = std::min(keep, all->size());
    if (!std::equal(part->actions.begin(), part->actions.end(), all->begin(),
                    all->begin() + kept) ||
        part->actions.size() != kept) {
      std::abort();
    }
  }
  return 0;
}
