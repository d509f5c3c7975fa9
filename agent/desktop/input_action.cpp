#include "desktop/input_action.h"

#include <array>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/json_scanner.h"

namespace vorlane::desktop {
namespace {

// The fields of an action, in the order they are bound: a badly typed value in more than one
// of them is reported for the first.
enum Field : std::size_t {
  kAction,
  kX,
  kY,
  kButton,
  kKeycode,
  kDY,
  kDX,
  kMs,
  kText,
  kKeys,
  kIntervalMs,
  kFieldCount
};
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "action", "x", "y", "button", "keycode", "dy", "dx", "ms", "text", "keys", "interval_ms"};

// Where, in the body, the value of each field of one action object lies: that of its last
// matching key, or nothing where no key names the field. Values are read only once the
// object has been read to its end, so a key that appears many times costs nothing.
using Members = std::array<std::string_view, kFieldCount>;

// The next value as the binding helpers read it: a scalar as it is, a container as an empty
// one of its kind (its type is all that a field can tell of it) while the scanner checks it.
bool readMember(json::Scanner& scanner, json::Record& out) {
  switch (scanner.next()) {
    case '{':
      out = json::Record::object();
      return scanner.skip();
    case '[':
      out = json::Record::array();
      return scanner.skip();
    default:
      return scanner.scalar(out);
  }
}

// A member value found by readMembers, read again; null where the field had no key.
json::Record memberValue(std::string_view text) {
  json::Record value;
  json::Scanner scanner(text);
  if (scanner.next() != json::Scanner::kEnd) (void)readMember(scanner, value);
  return value;
}

bool readMembers(json::Scanner& scanner, std::string_view body, Members& members) {
  bool more = false;
  if (!scanner.beginObject(more)) return false;
  std::string key;
  while (more) {
    if (!scanner.key(key)) return false;
    (void)scanner.next();
    const std::size_t begin = scanner.offset();
    if (!scanner.skip()) return false;
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      if (json::keyMatches(key, kFieldNames[f])) {
        members[f] = body.substr(begin, scanner.offset() - begin);
        break;
      }
    }
    if (!scanner.nextMember(more)) return false;
  }
  return true;
}

std::size_t elementCount(std::string_view array) {
  json::Scanner scanner(array);
  bool more = false;
  std::size_t count = 0;
  if (!scanner.beginArray(more)) return 0;
  while (more && scanner.skip() && scanner.nextElement(more)) ++count;
  return count;
}

// The "keys" list, read element by element; stored in `out` only where `keep` is set.
Status bindKeys(std::string_view text, bool keep, std::vector<std::string>& out) {
  json::Scanner scanner(text);
  if (scanner.next() != '[') {
    json::Record value = memberValue(text);
    return json::readStringList(&value, "keys", out);
  }
  std::vector<std::string> keys;
  if (keep) keys.reserve(elementCount(text));
  bool more = false;
  if (!scanner.beginArray(more)) return fail(scanner.error());
  while (more) {
    json::Record item;
    std::string key;  // null leaves the element empty
    if (!readMember(scanner, item)) return fail(scanner.error());
    if (Status read = json::readString(&item, "keys", key); !read) return read;
    if (keep) keys.push_back(std::move(key));
    if (!scanner.nextElement(more)) return fail(scanner.error());
  }
  out = std::move(keys);
  return {};
}

// Every field is read even when an action ignores it: a badly typed value anywhere fails
// the whole list, whatever the action.
Status bindAction(const Members& members, bool keep, inputAction& a) {
  json::Record v;
  const auto at = [&](Field f) {
    v = memberValue(members[f]);
    return &v;
  };
  Status s;
  if (s = json::readString(at(kAction), "action", a.Action); !s) return s;
  if (s = json::readDouble(at(kX), "x", a.X); !s) return s;
  if (s = json::readDouble(at(kY), "y", a.Y); !s) return s;
  if (s = json::readString(at(kButton), "button", a.Button); !s) return s;
  if (s = json::readInt64(at(kKeycode), "keycode", a.Keycode); !s) return s;
  if (s = json::readInt64(at(kDY), "dy", a.DY); !s) return s;
  if (s = json::readInt64(at(kDX), "dx", a.DX); !s) return s;
  if (s = json::readInt64(at(kMs), "ms", a.Ms); !s) return s;
  if (s = json::readString(at(kText), "text", a.Text); !s) return s;
  if (s = bindKeys(members[kKeys], keep, a.Keys); !s) return s;
  return json::readInt64(at(kIntervalMs), "interval_ms", a.IntervalMs);
}

// Reads element `index` of the list. The first element that cannot be bound is recorded in
// `unbound` and the list goes on being read: a syntax error further on is what the whole
// decoding reports. Returns false on a syntax error.
bool readElement(json::Scanner& scanner, std::string_view body, std::size_t index, std::size_t keep,
                 InputList& list, std::optional<Error>& unbound) {
  if (unbound) return scanner.skip();
  const bool kept = index < keep;
  if (scanner.next() == '{') {
    Members members;
    if (!readMembers(scanner, body, members)) return false;
    inputAction action;
    if (Status bound = bindAction(members, kept, action); !bound) {
      unbound = Error{"input action " + std::to_string(index) + ": " + bound.error().message};
    } else if (kept) {
      list.actions.push_back(std::move(action));
    }
    return true;
  }
  json::Record value;
  if (!readMember(scanner, value)) return false;
  if (!value.is_null()) {
    unbound = Error{std::string("cannot read ") + json::typeName(value, "null") +
                    " into input action " + std::to_string(index)};
  } else if (kept) {
    list.actions.emplace_back();
  }
  return true;
}

Result<InputList> decodeList(std::string_view body, std::size_t keep) {
  json::Scanner scanner(body);
  InputList list;
  std::optional<Error> unbound;
  if (scanner.next() == '[') {
    bool more = false;
    if (!scanner.beginArray(more)) return fail(scanner.error());
    while (more) {
      if (!readElement(scanner, body, list.count, keep, list, unbound)) {
        return fail(scanner.error());
      }
      ++list.count;
      if (!scanner.nextElement(more)) return fail(scanner.error());
    }
  } else {
    json::Record value;
    if (!readMember(scanner, value)) return fail(scanner.error());
    if (!value.is_null()) {
      unbound = Error{std::string("cannot read ") + json::typeName(value, "null") +
                      " into a list of input actions"};
    }
  }
  if (!scanner.end()) return fail(scanner.error());
  if (unbound) return std::unexpected(std::move(*unbound));
  return list;
}

}  // namespace

Result<InputList> decodeInputActions(std::string_view body, std::size_t keep) {
  try {
    return decodeList(body, keep);
  } catch (const std::bad_alloc&) {
    return fail(std::string(json::kOutOfMemory));
  }
}

Result<std::vector<inputAction>> decodeInputActions(std::string_view body) {
  Result<InputList> list = decodeInputActions(body, SIZE_MAX);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::move(list->actions);
}

}  // namespace vorlane::desktop
