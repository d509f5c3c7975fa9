// A recording stand-in for the native operations of native/native.h, linked into the
// unit tests of the code above the bridge instead of the real bridge.
//
// Every call is recorded as one line of text ("post_key_event 36 1"), in call order,
// and answered from the programmable state below. All functions are thread-safe; the
// state is process-wide, so each test starts with reset().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorlane::fake {

struct FakeWindow {
  uint32_t windowId = 0;
  int32_t pid = 0;
  double x = 0, y = 0, width = 0, height = 0;
  std::string owner;
  std::string name;
};

struct NativeState {
  // Devices and permissions.
  int hidStartResult = 1;       // what vorl_hid_start answers; a 1 also makes the devices active
  bool hidActive = false;       // what vorl_hid_active answers
  bool axTrusted = true;        // ax_trusted_no_prompt / ax_trusted_with_prompt
  bool axPromptGrants = false;  // ax_trusted_with_prompt grants access when not trusted
  bool screenGranted = true;    // screen_capture_preflight
  bool screenRequestGrants = false;  // screen_capture_request grants access when not granted

  // Queries.
  int32_t focusedPid = 0;
  double cursorX = 0, cursorY = 0;
  double displayWidth = 2560, displayHeight = 1600;

  // Captures: the code to return; a negative code writes `captureMessage`. On 0 a small
  // valid PNG is written to the path.
  int captureCode = 0;
  std::string captureMessage;

  // Window listing: a negative code fails with `windowListMessage`.
  int windowListCode = 0;
  std::string windowListMessage;
  std::vector<FakeWindow> windows;

  // Called at the start of every operation with its recorded line (outside the fake's
  // lock), e.g. to check which locks the caller holds.
  std::function<void(const std::string&)> onCall;
};

// Clears the recorded calls and restores the default state.
void reset();
// Changes the state under the fake's lock.
void configure(const std::function<void(NativeState&)>& change);
// The recorded calls so far.
std::vector<std::string> calls();
// Listings handed out by copy_window_info and not yet released by free_window_info.
int liveListings();

// The bytes written by a successful fake capture.
const std::vector<uint8_t>& fakePng();

}  // namespace vorlane::fake
