// The JSON reader: documents built as Records on the scanner's walk (base/json_scanner.h).
#include <new>
#include <unordered_set>
#include <utility>

#include "base/json.h"
#include "base/json_scanner.h"

namespace vorlane::json {
namespace {

// The members of an object being read are not yet part of the document: they are released
// (without allocating) on every way out of the read, the document's own guard sees only
// what was already moved into it.
class ReleaseMembers {
 public:
  explicit ReleaseMembers(std::vector<std::pair<std::string, Record>>& members) noexcept
      : members_(members) {}
  ~ReleaseMembers() {
    for (auto& member : members_) release(member.second);
  }
  ReleaseMembers(const ReleaseMembers&) = delete;
  ReleaseMembers& operator=(const ReleaseMembers&) = delete;

 private:
  std::vector<std::pair<std::string, Record>>& members_;
};

bool readValue(Scanner& scanner, Record& out);

bool readObject(Scanner& scanner, Record& out) {
  std::vector<std::pair<std::string, Record>> members;
  ReleaseMembers release(members);
  bool more = false;
  if (!scanner.beginObject(more)) return false;
  while (more) {
    std::string key;
    if (!scanner.key(key)) return false;
    // Read in place, so that whatever ends the read finds it among the released members.
    members.emplace_back(std::move(key), Record());
    if (!readValue(scanner, members.back().second) || !scanner.nextMember(more)) return false;
  }
  // A repeated key keeps its last value, placed where it last appeared, so that a
  // lookup scanning in order meets the values in document order.
  std::vector<bool> keep(members.size(), true);
  std::size_t kept = members.size();
  if (members.size() <= 16) {  // typical records: a quadratic scan beats hashing
    for (std::size_t i = 0; i + 1 < members.size(); ++i) {
      for (std::size_t j = i + 1; j < members.size(); ++j) {
        if (members[i].first == members[j].first) {
          keep[i] = false;
          --kept;
          break;
        }
      }
    }
  } else {
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = members.size(); i-- > 0;) {
      if (!seen.insert(members[i].first).second) {
        keep[i] = false;
        --kept;
      }
    }
  }
  out = Record::object();
  auto& container = static_cast<Record::object_t::Container&>(out.get_ref<Record::object_t&>());
  container.reserve(kept);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (keep[i]) container.emplace_back(std::move(members[i].first), std::move(members[i].second));
  }
  return true;
}

bool readArray(Scanner& scanner, Record& out) {
  bool more = false;
  if (!scanner.beginArray(more)) return false;
  out = Record::array();
  auto& items = out.get_ref<Record::array_t&>();
  while (more) {
    items.emplace_back();
    if (!readValue(scanner, items.back()) || !scanner.nextElement(more)) return false;
  }
  return true;
}

bool readValue(Scanner& scanner, Record& out) {
  switch (scanner.next()) {
    case '{':
      return readObject(scanner, out);
    case '[':
      return readArray(scanner, out);
    default:
      return scanner.scalar(out);
  }
}

// The partly read document is released by the guard on every way out, an allocation
// failure included; a complete one is moved out first.
Result<Record> parseText(std::string_view text) {
  Scanner scanner(text);
  Record out;
  ReleaseOnExit guard(out);
  if (!readValue(scanner, out) || !scanner.end()) return fail(scanner.error());
  return out;
}

Result<Record> parseFirstValue(std::string_view text, std::size_t& consumed) {
  Scanner scanner(text);
  Record out;
  ReleaseOnExit guard(out);
  if (scanner.next() == Scanner::kEnd) return fail("EOF");
  if (!readValue(scanner, out)) {
    // A stream reader tells an input cut short from a malformed one.
    return fail(scanner.truncated() ? "unexpected EOF" : scanner.error());
  }
  consumed = scanner.offset();
  return out;
}

// Running out of memory is all that can throw here. Its error is made without allocating.
std::unexpected<Error> outOfMemory() noexcept { return fail(std::string(kOutOfMemory)); }

}  // namespace

Result<Record> parse(std::string_view text) {
  try {
    return parseText(text);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<Record> parseFirst(std::string_view text, std::size_t& consumed) {
  try {
    return parseFirstValue(text, consumed);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<Record> parseFirst(std::string_view text) {
  std::size_t consumed = 0;
  return parseFirst(text, consumed);
}

}  // namespace vorlane::json
