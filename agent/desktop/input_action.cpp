#include "desktop/input_action.h"

#include <string>
#include <utility>

namespace vorlane::desktop {
namespace {

Status bindAction(const json::Record& object, inputAction& a) {
  // Every field is read even when an action ignores it: a badly typed value anywhere
  // fails the whole list, whatever the action.
  Status s;
  if (s = json::readString(json::find(object, "action"), "action", a.Action); !s) return s;
  if (s = json::readDouble(json::find(object, "x"), "x", a.X); !s) return s;
  if (s = json::readDouble(json::find(object, "y"), "y", a.Y); !s) return s;
  if (s = json::readString(json::find(object, "button"), "button", a.Button); !s) return s;
  if (s = json::readInt64(json::find(object, "keycode"), "keycode", a.Keycode); !s) return s;
  if (s = json::readInt64(json::find(object, "dy"), "dy", a.DY); !s) return s;
  if (s = json::readInt64(json::find(object, "dx"), "dx", a.DX); !s) return s;
  if (s = json::readInt64(json::find(object, "ms"), "ms", a.Ms); !s) return s;
  if (s = json::readString(json::find(object, "text"), "text", a.Text); !s) return s;
  if (s = json::readStringList(json::find(object, "keys"), "keys", a.Keys); !s) return s;
  return json::readInt64(json::find(object, "interval_ms"), "interval_ms", a.IntervalMs);
}

}  // namespace

Result<std::vector<inputAction>> bindInputActions(const json::Record& value) {
  std::vector<inputAction> actions;
  if (value.is_null()) return actions;
  if (!value.is_array()) {
    return fail(std::string("cannot read ") + json::typeName(value, "null") +
                " into a list of input actions");
  }
  actions.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const json::Record& element = value[i];
    inputAction action;
    if (!element.is_null()) {
      if (!element.is_object()) {
        return fail(std::string("cannot read ") + json::typeName(element, "null") +
                    " into input action " + std::to_string(i));
      }
      if (Status bound = bindAction(element, action); !bound) {
        return fail("input action " + std::to_string(i) + ": " + bound.error().message);
      }
    }
    actions.push_back(std::move(action));
  }
  return actions;
}

Result<std::vector<inputAction>> decodeInputActions(std::string_view body) {
  Result<json::Record> parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  // Up to a megabyte of tiny values: freed without allocating, so memory running short
  // here ends the request, not the process.
  json::ReleaseOnExit release(*parsed);
  return bindInputActions(*parsed);
}

}  // namespace vorlane::desktop
