// Freeing JSON values without allocating. nlohmann's destroy() reserves a stack as large
// as a container's children before freeing anything; an empty container reserves nothing.
// So every container is emptied from its last child back, each child released the same
// way first, and only leaves and empty containers ever reach the library's destructor.
// Recursion is bounded by the reader's depth limit, or by the code that built the value.
#include <iterator>

#include "base/json.h"

namespace vorlane::json {
namespace {

template <class Json>
void releaseValue(Json& value) noexcept {
  // get_ptr, not get_ref: a container whose storage could not be allocated (the library
  // leaves one behind when converting null to an object runs out of memory) has none.
  if (auto* items = value.template get_ptr<typename Json::array_t*>()) {
    while (!items->empty()) {
      releaseValue(items->back());
      items->pop_back();
    }
  } else if (auto* members = value.template get_ptr<typename Json::object_t*>()) {
    while (!members->empty()) {
      auto last = std::prev(members->end());
      releaseValue(last->second);
      // A Record's members are a vector: taking the last off moves nothing.
      if constexpr (requires { members->pop_back(); }) {
        members->pop_back();
      } else {
        members->erase(last);
      }
    }
  }
}

}  // namespace

void release(Record& value) noexcept { releaseValue(value); }
void release(Object& value) noexcept { releaseValue(value); }

}  // namespace vorlane::json
