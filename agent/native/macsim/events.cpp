// Posted input events of the simulation: creation, the fields the bridge sets, and the
// log of what was posted. A delivered mouse event moves the cursor; without
// Accessibility nothing is delivered.
#include "native/macsim/events.h"

#include <cmath>
#include <cstdarg>
#include <string>

#include "native/macsim/object.h"
#include "native/macsim/state.h"

// A source only records the state id it was created with. Events keep only whether a source was
// given.
struct VorlSimCGEventSource final : vorlane::sim::Object {
  explicit VorlSimCGEventSource(CGEventSourceStateID state)
      : Object(vorlane::sim::kEventSourceTypeId), state(state) {}
  CGEventSourceStateID state;
};

// The payload is copied into the log when the event is posted.
struct VorlSimCGEvent final : vorlane::sim::Object {
  VorlSimCGEvent() : Object(vorlane::sim::kEventTypeId) {}
  vorlane::sim::PostedEvent data;
};

namespace {

using vorlane::sim::PostedEvent;
using vorlane::sim::State;
using vorlane::sim::withState;

// Mouse types are the two contiguous enum ranges, from left button down to right dragged and from
// other button down to other dragged.
bool isMouseType(CGEventType type) {
  return (type >= kCGEventLeftMouseDown && type <= kCGEventRightMouseDragged) ||
         (type >= kCGEventOtherMouseDown && type <= kCGEventOtherMouseDragged);
}

// A new event from `source` (checked when given) at the cursor, or NULL when the call or
// its allocation is to fail.
VorlSimCGEvent* newEvent(CGEventSourceRef source, const char* call) {
  // The source handle is checked by lookupAs when given, but the returned object is not used.
  if (source != nullptr) {
    (void)vorlane::sim::lookupAs<VorlSimCGEventSource>(source, call);
  }
  if (vorlane::sim::callFails(call)) {
    return nullptr;
  }
  auto* e = vorlane::sim::create<VorlSimCGEvent>();
  if (e != nullptr) {
    e->data.hasSource = source != nullptr;
    // Every new event starts at the current cursor, keyboard events included. Mouse events then
    // overwrite this with their own point.
    e->data.location = withState([](State& s) { return s.desktop.cursor; });
  }
  return e;
}

VorlSimCGEvent& event(CGEventRef e, const char* call) {
  return vorlane::sim::lookupAs<VorlSimCGEvent>(e, call);
}

// Converts UTF-16 to UTF-8, turning a lone surrogate into U+FFFD. The pair D83D DE00 gives 0x10000
// + (0x3D << 10) + 0x200 = 0x1F600, written as the bytes F0 9F 98 80.
std::string utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

nlohmann::ordered_json logLine(const PostedEvent& e) {
  // ordered_json keeps the keys in insertion order, so log lines are written with a stable field
  // order.
  nlohmann::ordered_json line = {{"kind", "event"},  {"type", e.type},
                                 {"tap", e.tap},     {"source", e.hasSource},
                                 {"flags", e.flags}, {"delivered", e.delivered}};
  if (e.type == kCGEventKeyDown || e.type == kCGEventKeyUp || e.type == kCGEventFlagsChanged) {
    line["keycode"] = e.keycode;
    if (!e.text.empty()) {
      line["text"] = utf8(e.text);
      // The raw UTF-16 units are logged beside the UTF-8 text, so a lone surrogate stays visible
      // even though the text shows U+FFFD.
      nlohmann::ordered_json units = nlohmann::ordered_json::array();
      for (char16_t u : e.text) {
        units.push_back(uint16_t(u));
      }
      line["text_units"] = units;
    }
  }
  // A non-finite location is left out of the line entirely.
  if (std::isfinite(e.location.x) && std::isfinite(e.location.y)) {
    line["x"] = e.location.x;
    line["y"] = e.location.y;
  }
  if (isMouseType(e.type)) {
    line["button"] = e.button;
  }
  if (e.type == kCGEventScrollWheel) {
    line["units"] = e.scrollUnits;
    line["wheel_count"] = e.wheelCount;
    // The first wheel is logged as dy and the second as dx. The third wheel is not logged.
    line["dy"] = e.wheel[0];
    line["dx"] = e.wheel[1];
  }
  return line;
}

// The window server keeps the pointer on the desktop: a point outside every display is
// pulled into the displays' bounding box, and a point that is not a number is ignored.
void moveCursor(State& s, CGPoint to) {
  // A non-finite point, or a desktop with no displays, leaves the cursor where it is.
  if (!std::isfinite(to.x) || !std::isfinite(to.y) || s.desktop.displays.empty()) {
    return;
  }
  double left = s.desktop.displays[0].bounds.x;
  double top = s.desktop.displays[0].bounds.y;
  double right = left + s.desktop.displays[0].bounds.width;
  double bottom = top + s.desktop.displays[0].bounds.height;
  // The box spans all displays. With (0,0,1440,900) and (1440,0,1920,1080) it runs to 3360 by
  // 1080, so (5000, -20) lands at (3359, 0). A point in a gap inside the box stays where it is.
  for (const auto& d : s.desktop.displays) {
    left = std::fmin(left, d.bounds.x);
    top = std::fmin(top, d.bounds.y);
    right = std::fmax(right, d.bounds.x + d.bounds.width);
    bottom = std::fmax(bottom, d.bounds.y + d.bounds.height);
  }
  s.desktop.cursor = vorlane::sim::Point{std::fmin(std::fmax(to.x, left), right - 1),
                                         std::fmin(std::fmax(to.y, top), bottom - 1)};
}

}  // namespace

extern "C" {

CFTypeID CGEventGetTypeID(void) { return vorlane::sim::kEventTypeId; }
CFTypeID CGEventSourceGetTypeID(void) { return vorlane::sim::kEventSourceTypeId; }

CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID stateID) {
  if (vorlane::sim::callFails("CGEventSourceCreate")) {
    return nullptr;
  }
  return vorlane::sim::create<VorlSimCGEventSource>(stateID);
}

CGEventRef CGEventCreate(CGEventSourceRef source) {
  auto* e = newEvent(source, "CGEventCreate");
  if (e != nullptr) {
    e->data.type = kCGEventNull;
  }
  return e;
}

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown) {
  auto* e = newEvent(source, "CGEventCreateKeyboardEvent");
  if (e != nullptr) {
    e->data.type = keyDown ? kCGEventKeyDown : kCGEventKeyUp;
    e->data.keycode = virtualKey;
  }
  return e;
}

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouseType,
                                   CGPoint mouseCursorPosition, CGMouseButton mouseButton) {
  auto* e = newEvent(source, "CGEventCreateMouseEvent");
  if (e != nullptr) {
    e->data.type = mouseType;
    e->data.location = {mouseCursorPosition.x, mouseCursorPosition.y};
    e->data.button = mouseButton;
  }
  return e;
}

CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef source, CGScrollEventUnit units,
                                         uint32_t wheelCount, int32_t wheel1, ...) {
  // An out-of-range wheel count returns NULL before any extra arguments are read or the source is
  // checked.
  if (wheelCount < 1 || wheelCount > 3) {
    return nullptr;
  }
  int32_t wheels[3] = {wheel1, 0, 0};
  va_list more;
  va_start(more, wheel1);
  // Only wheelCount minus one extra arguments are read. Wheels that are not given stay 0.
  for (uint32_t i = 1; i < wheelCount; ++i) {
    wheels[i] = va_arg(more, int32_t);
  }
  va_end(more);
  auto* e = newEvent(source, "CGEventCreateScrollWheelEvent");
  if (e != nullptr) {
    e->data.type = kCGEventScrollWheel;
    e->data.scrollUnits = units;
    e->data.wheelCount = wheelCount;
    for (int i = 0; i < 3; ++i) {
      e->data.wheel[i] = wheels[i];
    }
  }
  return e;
}

void CGEventKeyboardSetUnicodeString(CGEventRef e, UniCharCount stringLength,
                                     const UniChar* unicodeString) {
  auto& ev = event(e, "CGEventKeyboardSetUnicodeString");
  // The old text is cleared first, so a NULL string leaves the event with no text.
  ev.data.text.clear();
  if (unicodeString == nullptr) {
    return;
  }
  // The event carries at most 20 code units, as the Mac's does.
  for (UniCharCount i = 0; i < stringLength && i < 20; ++i) {
    ev.data.text.push_back(char16_t(unicodeString[i]));
  }
}

void CGEventSetFlags(CGEventRef e, CGEventFlags flags) {
  event(e, "CGEventSetFlags").data.flags = flags;
}
CGEventFlags CGEventGetFlags(CGEventRef e) { return event(e, "CGEventGetFlags").data.flags; }
CGEventType CGEventGetType(CGEventRef e) { return event(e, "CGEventGetType").data.type; }

CGPoint CGEventGetLocation(CGEventRef e) {
  const auto& p = event(e, "CGEventGetLocation").data.location;
  return CGPointMake(p.x, p.y);
}

void CGEventPost(CGEventTapLocation tap, CGEventRef e) {
  // The payload is copied so that later changes to the event do not alter the log. The tap comes
  // from this call.
  PostedEvent posted = event(e, "CGEventPost").data;
  posted.tap = tap;
  withState([&posted](State& s) {
    // Without Accessibility the window server drops posted events without a word; the
    // record keeps them, marked, so that tests see what was attempted.
    posted.delivered = s.desktop.accessibilityTrusted;
    // Only a delivered mouse event moves the cursor. Keyboard, scroll and undelivered events leave
    // it alone.
    if (posted.delivered && isMouseType(posted.type)) {
      moveCursor(s, CGPointMake(posted.location.x, posted.location.y));
    }
    s.remember(s.events, posted);
    // Every post is logged, delivered or not.
    appendLogLine(s, logLine(posted));
  });
}

}  // extern "C"
