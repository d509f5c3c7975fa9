// Accessibility trust, its prompt, and the focused-application query of the simulation.
#include "native/macsim/accessibility.h"

#include "native/macsim/object.h"
#include "native/macsim/state.h"

// Element handle of the simulated Accessibility API. Only AXUIElementCreateSystemWide makes one
// with systemWide set, and its pid stays 0. Elements returned for the focused application carry
// that process's pid instead.
struct VorlSimAXUIElement final : vorlane::sim::Object {
  VorlSimAXUIElement(bool systemWide, pid_t pid)
      : Object(vorlane::sim::kAxElementTypeId), systemWide(systemWide), pid(pid) {}
  bool systemWide;
  pid_t pid;
  // Set by AXUIElementSetMessagingTimeout; 0 until then.
  float timeout = 0;
};

namespace {

using vorlane::sim::State;
using vorlane::sim::withState;

// True only when the key maps to a CFBoolean holding true. A missing dictionary, a missing key or
// a non-boolean value such as a CFNumber 1 all mean no prompt.
bool asksForPrompt(CFDictionaryRef options) {
  if (options == nullptr) {
    return false;
  }
  CFTypeRef prompt = CFDictionaryGetValue(options, kAXTrustedCheckOptionPrompt);
  return prompt != nullptr && CFGetTypeID(prompt) == CFBooleanGetTypeID() &&
         CFBooleanGetValue(static_cast<CFBooleanRef>(prompt));
}

}  // namespace

extern "C" {

const CFStringRef kAXTrustedCheckOptionPrompt = VorlSimCFSTR("AXTrustedCheckOptionPrompt");

Boolean AXIsProcessTrusted(void) {
  // Reads the trust flag only; unlike the WithOptions call it never records a prompt.
  return withState([](State& s) { return s.desktop.accessibilityTrusted; }) ? 1 : 0;
}

Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options) {
  bool prompt = asksForPrompt(options);
  return withState([prompt](State& s) {
    // A process that is already trusted gets no prompt, even when one is asked for. Otherwise the
    // answer of showPrompt becomes the returned trust.
    if (prompt && !s.desktop.accessibilityTrusted) {
      return showPrompt(s, "accessibility", s.desktop.accessibilityTrusted,
                        s.desktop.accessibilityPromptGrants);
    }
    return s.desktop.accessibilityTrusted;
  })
             ? 1
             : 0;
}

CFTypeID AXUIElementGetTypeID(void) { return vorlane::sim::kAxElementTypeId; }

AXUIElementRef AXUIElementCreateSystemWide(void) {
  // Under an injected failure the caller gets NULL, as from a failed Create call.
  if (vorlane::sim::callFails("AXUIElementCreateSystemWide")) {
    return nullptr;
  }
  return vorlane::sim::create<VorlSimAXUIElement>(true, 0);
}

AXError AXUIElementSetMessagingTimeout(AXUIElementRef element, float timeoutInSeconds) {
  auto& e = vorlane::sim::lookupAs<VorlSimAXUIElement>(element, "AXUIElementSetMessagingTimeout");
  // Negative values are rejected; zero is accepted and stored like any other value.
  if (timeoutInSeconds < 0) {
    return kAXErrorIllegalArgument;
  }
  // The handle type is a pointer to const, so the stored element is written through a const_cast.
  const_cast<VorlSimAXUIElement&>(e).timeout = timeoutInSeconds;
  return kAXErrorSuccess;
}

AXError AXUIElementCopyAttributeValue(AXUIElementRef element, CFStringRef attribute,
                                      CFTypeRef* value) {
  auto& e = vorlane::sim::lookupAs<VorlSimAXUIElement>(element, "AXUIElementCopyAttributeValue");
  if (value == nullptr || attribute == nullptr) {
    return kAXErrorIllegalArgument;
  }
  *value = nullptr;
  if (vorlane::sim::callFails("AXUIElementCopyAttributeValue")) {
    return kAXErrorCannotComplete;
  }
  // Only the system-wide element answers, and only for the focused-application attribute. A
  // per-process element, or any other attribute, gets kAXErrorAttributeUnsupported.
  if (!e.systemWide || !CFEqual(attribute, kAXFocusedApplicationAttribute)) {
    return kAXErrorAttributeUnsupported;
  }
  struct Answer {
    bool trusted;
    std::optional<int32_t> pid;
    bool asElement;
  };
  Answer a = withState([](State& s) {
    return Answer{s.desktop.accessibilityTrusted, s.desktop.focusedPid,
                  s.desktop.focusedValueIsElement};
  });
  // Trust is checked before focus, so an untrusted process with nothing focused gets
  // kAXErrorAPIDisabled, not kAXErrorNoValue.
  if (!a.trusted) {
    return kAXErrorAPIDisabled;
  }
  if (!a.pid) {
    return kAXErrorNoValue;
  }
  // When the desktop says the focused value is no element, a CFString comes back in its place. A
  // caller that compares CFGetTypeID with AXUIElementGetTypeID sees the mismatch.
  if (!a.asElement) {
    *value = CFStringCreateWithCString(nullptr, "not an element", kCFStringEncodingUTF8);
  } else {
    *value = vorlane::sim::create<VorlSimAXUIElement>(false, *a.pid);
  }
  // A NULL from either creation is reported as kAXErrorFailure. On success the caller owns *value.
  return *value != nullptr ? kAXErrorSuccess : kAXErrorFailure;
}

AXError AXUIElementGetPid(AXUIElementRef element, pid_t* pid) {
  auto& e = vorlane::sim::lookupAs<VorlSimAXUIElement>(element, "AXUIElementGetPid");
  if (pid == nullptr) {
    return kAXErrorIllegalArgument;
  }
  // The system-wide element has no process of its own, so it gets the same error as an injected
  // failure.
  if (vorlane::sim::callFails("AXUIElementGetPid") || e.systemWide) {
    return kAXErrorInvalidUIElement;
  }
  *pid = e.pid;
  return kAXErrorSuccess;
}

}  // extern "C"
