#include "desktop/input_engine.h"

#include <optional>
#include <string>
#include <utility>

#include "desktop/identity.h"
#include "desktop/typing.h"
#include "native/native.h"

namespace vorlane::desktop {
namespace {

// The reason an action was refused, or nothing when it was performed.
using Outcome = std::optional<std::string>;

Outcome mouseButton(const inputAction& a, bool down) {
  MouseType m = cgMouseType(a.Button, down);
  if (!m.ok) return "unknown button " + a.Button;
  post_mouse_event(m.type, m.button, a.X, a.Y);
  return std::nullopt;
}

Outcome click(const inputAction& a, Sleeper& sleeper) {
  MouseType press = cgMouseType(a.Button, true);
  MouseType release = cgMouseType(a.Button, false);
  if (!press.ok || !release.ok) return "unknown button " + a.Button;
  post_mouse_event(press.type, press.button, a.X, a.Y);
  sleeper.sleepMs(kClickHoldMs);
  post_mouse_event(release.type, release.button, a.X, a.Y);
  return std::nullopt;
}

Outcome hotkey(const inputAction& a, Sleeper& sleeper) {
  if (a.Keys.empty()) return "hotkey requires a non-empty keys list";
  if (Status s = hotkeyCombo(a.Keys, a.IntervalMs, sleeper); !s) return s.error().message;
  return std::nullopt;
}

Outcome perform(const inputAction& a, Sleeper& sleeper) {
  const std::string& name = a.Action;
  if (name == "move") {
    post_mouse_event(VORL_EVENT_MOUSE_MOVED, VORL_MOUSE_BUTTON_LEFT, a.X, a.Y);
  } else if (name == "down") {
    return mouseButton(a, true);
  } else if (name == "up") {
    return mouseButton(a, false);
  } else if (name == "click") {
    return click(a, sleeper);
  } else if (name == "wait") {
    sleeper.sleepMs(clampPauseMs(a.Ms <= 0 ? kDefaultWaitMs : a.Ms));
  } else if (name == "type") {
    typeText(a.Text, a.IntervalMs, sleeper);
  } else if (name == "hotkey") {
    return hotkey(a, sleeper);
  } else if (name == "key_down" || name == "key_up") {
    // Unchecked lists may carry any keycode: only its low 16 bits reach the key.
    post_key_event(static_cast<uint16_t>(a.Keycode), name == "key_down" ? 1 : 0);
  } else if (name == "scroll") {
    post_scroll_event(static_cast<int32_t>(static_cast<uint32_t>(a.DY)),
                      static_cast<int32_t>(static_cast<uint32_t>(a.DX)));
  } else {
    return "unknown action " + name;
  }
  return std::nullopt;
}

}  // namespace

MouseType cgMouseType(std::string_view button, bool down) {
  if (button.empty() || button == "left") {
    return down ? MouseType{VORL_EVENT_LEFT_MOUSE_DOWN, VORL_MOUSE_BUTTON_LEFT, true}
                : MouseType{VORL_EVENT_LEFT_MOUSE_UP, VORL_MOUSE_BUTTON_LEFT, true};
  }
  if (button == "right") {
    return down ? MouseType{VORL_EVENT_RIGHT_MOUSE_DOWN, VORL_MOUSE_BUTTON_RIGHT, true}
                : MouseType{VORL_EVENT_RIGHT_MOUSE_UP, VORL_MOUSE_BUTTON_RIGHT, true};
  }
  if (button == "middle") {
    return down ? MouseType{VORL_EVENT_OTHER_MOUSE_DOWN, VORL_MOUSE_BUTTON_CENTER, true}
                : MouseType{VORL_EVENT_OTHER_MOUSE_UP, VORL_MOUSE_BUTTON_CENTER, true};
  }
  return MouseType{};
}

json::Object cursorPosition() {
  double x = 0;
  double y = 0;
  get_cursor_pos(&x, &y);
  return json::Object::array({x, y});
}

json::Object hidStatus() {
  (void)vorl_hid_start();
  bool devices = vorl_hid_active() != 0;
  json::Object status = json::Object::object();
  status["available"] = true;
  status["path"] = devices ? "iokit" : "cgevent-hidstate";
  status["synthetic"] = !devices;
  return status;
}

json::Object runInput(std::span<const inputAction> actions, Sleeper& sleeper) {
  if (ax_trusted_no_prompt() == 0) {
    json::Object refusal = json::Object::object();
    refusal["ok"] = false;
    refusal["error"] = std::string(kAccessibilityRefusal);
    refusal["identity"] = agentIdentity();
    return refusal;
  }
  json::Object results = json::Object::array();
  results.get_ref<json::Object::array_t&>().reserve(actions.size());
  bool allOK = true;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const inputAction& a = actions[i];
    json::Object r = json::Object::object();
    r["i"] = i;
    r["action"] = a.Action;
    Outcome refused = perform(a, sleeper);
    if (!refused) {
      r["ok"] = true;
      r["cursor"] = cursorPosition();
    } else {
      r["ok"] = false;
      r["error"] = std::move(*refused);
      allOK = false;
    }
    results.push_back(std::move(r));
  }
  json::Object hid = hidStatus();
  json::Object result = json::Object::object();
  result["ok"] = allOK;
  result["results"] = std::move(results);
  result["cursor"] = cursorPosition();
  result["synthetic"] = hid["synthetic"];
  result["hid_path"] = hid["path"];
  result["hid"] = std::move(hid);
  result["identity"] = agentIdentity();
  return result;
}

}  // namespace vorlane::desktop
