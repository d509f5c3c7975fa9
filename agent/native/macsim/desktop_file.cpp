// Reading a desktop description for VORLANE_SIM_DESKTOP (format in README.md).
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "native/macsim/state.h"

namespace vorlane::sim {
namespace {

using Json = nlohmann::json;

// Turns a type check into a Status whose message gives the location path and the JSON type
// actually found, for example "displays[0].x: expected a number, got string".
Status expectType(const Json& value, bool ok, const std::string& where, const char* what) {
  if (!ok) {
    return fail(where + ": expected " + what + ", got " + value.type_name());
  }
  return {};
}

// Accepts both integer and floating JSON numbers as a double, then rejects any value that is not
// finite, so every coordinate, size and scale later used in arithmetic is a real number.
Result<double> number(const Json& value, const std::string& where) {
  if (auto s = expectType(value, value.is_number(), where, "a number"); !s) {
    return std::unexpected(s.error());
  }
  double d = value.get<double>();
  if (!std::isfinite(d)) {
    return fail(where + ": expected a finite number");
  }
  return d;
}

// Only integer JSON values pass, so 1.0 is rejected where 1 is accepted. An unsigned value above
// the int64 maximum, such as 9223372036854775808, fails here rather than reaching get<int64_t>.
Result<int64_t> integer(const Json& value, const std::string& where) {
  if (!value.is_number_integer()) {
    return fail(where + ": expected an integer, got " + std::string(value.type_name()));
  }
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
    return fail(where + ": integer out of range");
  }
  return value.get<int64_t>();
}

Result<bool> boolean(const Json& value, const std::string& where) {
  if (auto s = expectType(value, value.is_boolean(), where, "true or false"); !s) {
    return std::unexpected(s.error());
  }
  return value.get<bool>();
}

Result<std::string> text(const Json& value, const std::string& where) {
  if (auto s = expectType(value, value.is_string(), where, "a string"); !s) {
    return std::unexpected(s.error());
  }
  return value.get<std::string>();
}

// Reads x, y, width and height from the given object itself, in that order, and reports the first
// missing or non-numeric key. There is no sign check here: displays require positive sizes
// themselves, while window bounds take any finite values.
Result<Rect> rect(const Json& value, const std::string& where) {
  if (!value.is_object()) {
    return fail(where + ": expected an object with x, y, width and height");
  }
  Rect r;
  double* fields[] = {&r.x, &r.y, &r.width, &r.height};
  const char* names[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    if (!value.contains(names[i])) {
      return fail(where + ": missing " + names[i]);
    }
    auto n = number(value[names[i]], where + "." + names[i]);
    if (!n) {
      return std::unexpected(n.error());
    }
    *fields[i] = *n;
  }
  return r;
}

// Explicit pixel sizes may be anything from 0 to 65535, so they are not held to the 1-pixel
// minimum that derived sizes must meet.
Result<uint32_t> pixels(const Json& value, const std::string& where) {
  auto n = integer(value, where);
  if (!n) {
    return std::unexpected(n.error());
  }
  if (*n < 0 || *n > 65535) {
    return fail(where + ": expected 0 to 65535 pixels");
  }
  return static_cast<uint32_t>(*n);
}

// The records below come back through out-parameters: Display, Window and Desktop end in
// padding, which rules them out as Result values (base/error.h).
Status display(const Json& value, size_t index, Display& d) {
  // Every message from this display carries this prefix, so an error points at the element's
  // position in the list.
  std::string where = "displays[" + std::to_string(index) + "]";
  if (!value.is_object()) {
    return fail(where + ": expected an object");
  }
  // The default id is the 1-based position, so displays[0] becomes 1 unless "id" overrides it. Ids
  // are not checked for duplicates.
  d.id = static_cast<uint32_t>(index + 1);
  if (value.contains("id")) {
    auto id = integer(value["id"], where + ".id");
    if (!id) {
      return std::unexpected(id.error());
    }
    if (*id <= 0 || *id > int64_t(UINT32_MAX)) {
      return fail(where + ".id: expected a positive 32-bit number");
    }
    d.id = static_cast<uint32_t>(*id);
  }
  // The bounds keys sit directly on the display object, not under a nested "bounds" key as windows
  // have them.
  auto bounds = rect(value, where);
  if (!bounds) {
    return std::unexpected(bounds.error());
  }
  if (bounds->width <= 0 || bounds->height <= 0) {
    return fail(where + ": width and height must be positive");
  }
  d.bounds = *bounds;
  double scale = 1;
  if (value.contains("scale")) {
    auto s = number(value["scale"], where + ".scale");
    if (!s) {
      return std::unexpected(s.error());
    }
    if (*s <= 0 || *s > 8) {
      return fail(where + ".scale: expected a number above 0 and at most 8");
    }
    scale = *s;
  }
  // The derived pixel size is points times scale, rounded. A width of 1440 at scale 2 gives 2880,
  // and 1366 at scale 1.5 gives 2049.
  double pw = std::round(d.bounds.width * scale);
  double ph = std::round(d.bounds.height * scale);
  if (pw < 1 || ph < 1 || pw > 65535 || ph > 65535) {
    return fail(where + ": pixel size must be 1 to 65535 on each side");
  }
  d.pixelWidth = static_cast<uint32_t>(pw);
  d.pixelHeight = static_cast<uint32_t>(ph);
  // Explicit pixel_width or pixel_height replaces the derived value, but the derived size has
  // already been range-checked.
  for (auto [key, field] :
       {std::pair{"pixel_width", &d.pixelWidth}, std::pair{"pixel_height", &d.pixelHeight}}) {
    if (value.contains(key)) {
      auto p = pixels(value[key], where + "." + key);
      if (!p) {
        return std::unexpected(p.error());
      }
      *field = *p;
    }
  }
  // The seed defaults to the final id. A given seed is converted modulo 2^32, so -1 becomes
  // 4294967295.
  d.seed = d.id;
  if (value.contains("seed")) {
    auto seed = integer(value["seed"], where + ".seed");
    if (!seed) {
      return std::unexpected(seed.error());
    }
    d.seed = static_cast<uint32_t>(*seed);
  }
  return {};
}

// Optional window fields: a missing key or null leaves the field absent.
template <class T, class Read>
Status optionalField(const Json& object, const char* key, const std::string& where, Read read,
                     std::optional<T>& out) {
  // A null value counts as absent, so the optional keeps whatever value it already had.
  if (!object.contains(key) || object[key].is_null()) {
    return {};
  }
  auto v = read(object[key], where + "." + key);
  if (!v) {
    return std::unexpected(v.error());
  }
  out = *v;
  return {};
}

// All seven fields are parsed while the initializer list is built, before the loop runs. The first
// failure in listed order is reported; earlier fields may already be set, but readList discards
// the record.
Status window(const Json& value, size_t index, Window& w) {
  std::string where = "windows[" + std::to_string(index) + "]";
  if (!value.is_object()) {
    return fail(where + ": expected an object");
  }
  for (Status s : {optionalField(value, "number", where, integer, w.number),
                   optionalField(value, "owner_pid", where, integer, w.ownerPid),
                   optionalField(value, "owner_name", where, text, w.ownerName),
                   optionalField(value, "name", where, text, w.name),
                   optionalField(value, "bounds", where, rect, w.bounds),
                   optionalField(value, "layer", where, integer, w.layer),
                   optionalField(value, "on_screen", where, boolean, w.onScreen)}) {
    if (!s) {
      return std::unexpected(s.error());
    }
  }
  return {};
}

// An absent key keeps the default from defaultDesktop(). The key name alone serves as the location
// in any error message.
Status readFlag(const Json& doc, const char* key, bool& out) {
  if (!doc.contains(key)) {
    return {};
  }
  auto b = boolean(doc[key], key);
  if (!b) {
    return std::unexpected(b.error());
  }
  out = *b;
  return {};
}

// The list under `key`, each element read by parse(element, index, record), replaces
// `out`; an absent key leaves `out` as it is.
template <class T, class Parse>
Status readList(const Json& doc, const char* key, Parse parse, std::vector<T>& out) {
  if (!doc.contains(key)) {
    return {};
  }
  const Json& list = doc[key];
  if (!list.is_array()) {
    return fail(std::string(key) + ": expected an array");
  }
  // The old list is cleared only once the key is present and is an array. On a later element's
  // error the list is left partial, which desktopFrom tolerates because it works on a copy.
  out.clear();
  for (size_t i = 0; i < list.size(); ++i) {
    // Each element starts from a default-constructed record, so optional fields of one window
    // never carry over to the next.
    T one;
    if (Status s = parse(list[i], i, one); !s) {
      return s;
    }
    out.push_back(std::move(one));
  }
  return {};
}

Status desktopFrom(const Json& doc, Desktop& out) {
  if (!doc.is_object()) {
    return fail("the desktop must be a JSON object");
  }
  // Parsing starts from the default desktop, so any key the document leaves out keeps its default
  // value.
  Desktop d = defaultDesktop();
  // Both lists are parsed before the loop checks them, so a displays error is reported even when
  // the windows are also invalid.
  for (Status s : {readList(doc, "displays", display, d.displays),
                   readList(doc, "windows", window, d.windows)}) {
    if (!s) {
      return std::unexpected(s.error());
    }
  }
  // Global display coordinates have their origin at the main display's top-left corner,
  // so a main display elsewhere describes no Mac (and the pointer mapping of the virtual
  // mouse, which is relative to the main display, would disagree with the bridge's).
  if (!d.displays.empty() && (d.displays[0].bounds.x != 0 || d.displays[0].bounds.y != 0)) {
    return fail(
        "displays[0]: the main display must lie at x 0, y 0 (the origin of the global display "
        "space); place the other displays around it");
  }
  // An explicit cursor is taken as given and is not clamped to the displays.
  if (doc.contains("cursor")) {
    const Json& c = doc["cursor"];
    if (!c.is_object() || !c.contains("x") || !c.contains("y")) {
      return fail("cursor: expected an object with x and y");
    }
    auto x = number(c["x"], "cursor.x");
    auto y = number(c["y"], "cursor.y");
    if (!x || !y) {
      return std::unexpected(!x ? x.error() : y.error());
    }
    d.cursor = Point{*x, *y};
  } else if (doc.contains("displays")) {
    // Without a cursor key, a new display list centres the cursor on the main display: a 1440×900
    // main display gives (720, 450). An empty list gives the origin. Without either key the
    // default cursor stays.
    d.cursor = d.displays.empty() ? Point{}
                                  : Point{d.displays[0].bounds.x + d.displays[0].bounds.width / 2,
                                          d.displays[0].bounds.y + d.displays[0].bounds.height / 2};
  }
  for (Status s : {readFlag(doc, "accessibility", d.accessibilityTrusted),
                   readFlag(doc, "accessibility_prompt_grants", d.accessibilityPromptGrants),
                   readFlag(doc, "screen_recording", d.screenRecordingGranted),
                   readFlag(doc, "screen_recording_prompt_grants", d.screenRecordingPromptGrants),
                   readFlag(doc, "focused_value_is_element", d.focusedValueIsElement),
                   readFlag(doc, "hid_entitlement", d.hidEntitlement)}) {
    if (!s) {
      return std::unexpected(s.error());
    }
  }
  // The key focused_pid: null clears the focus, while an integer must fit int32.
  if (doc.contains("focused_pid")) {
    if (doc["focused_pid"].is_null()) {
      d.focusedPid.reset();
    } else {
      auto pid = integer(doc["focused_pid"], "focused_pid");
      if (!pid) {
        return std::unexpected(pid.error());
      }
      if (*pid < INT32_MIN || *pid > INT32_MAX) {
        return fail("focused_pid: expected a 32-bit number");
      }
      d.focusedPid = static_cast<int32_t>(*pid);
    }
  } else if (doc.contains("windows")) {
    // Without focused_pid, a new window list hands the focus to the owner of the front-most
    // window. There is no focus when the list is empty or that window has no owner_pid.
    d.focusedPid.reset();
    if (!d.windows.empty() && d.windows[0].ownerPid) {
      d.focusedPid = static_cast<int32_t>(*d.windows[0].ownerPid);
    }
  }
  // The caller's Desktop changes only here, after every check has passed, so a failed parse leaves
  // it as it was.
  out = std::move(d);
  return {};
}

}  // namespace

Status parseDesktop(const std::string& text, Desktop& out) {
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return fail("not valid JSON");
  }
  return desktopFrom(doc, out);
}

}  // namespace vorlane::sim
