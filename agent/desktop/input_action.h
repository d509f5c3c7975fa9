// One step of an input list and the input JSON format that carries a list of them.
//
// The format is one JSON array of action objects. Keys match field names without regard
// to case (the last matching key wins), unknown keys are ignored, and a missing key or a
// JSON null leaves the field at its zero value; the literal null gives an empty list and a
// null element an action with every field at zero. A value of the wrong JSON type, a
// fraction or an out-of-range number for an integer field, or a top level that is not an
// array fails the decoding of the whole list; the Error's message is the reader's text,
// which callers prefix with "bad json: ".
//
// Decoding checks neither the count of actions nor their limits: those are the HTTP
// endpoint's own check and validateInputActions (desktop/input_validation.h), which only the
// endpoint runs.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlane::desktop {

// Field names follow the JSON keys they are read from ("dy" -> DY, "interval_ms" ->
// IntervalMs). Which action reads which field, and the defaults, are the engine's.
struct inputAction {
  std::string Action;             // "action": matched exactly, case included
  double X = 0;                   // "x": global display coordinates, in points
  double Y = 0;                   // "y"
  std::string Button;             // "button": "left", "right", "middle"; empty = "left"
  int64_t Keycode = 0;            // "keycode": macOS virtual keycode
  int64_t DY = 0;                 // "dy": vertical scroll amount
  int64_t DX = 0;                 // "dx": horizontal scroll amount
  int64_t Ms = 0;                 // "ms": length of a "wait"
  std::string Text;               // "text": text of a "type"
  std::vector<std::string> Keys;  // "keys": key names of a "hotkey", in press order
  int64_t IntervalMs = 0;         // "interval_ms": pause between steps of "type"/"hotkey"

  friend bool operator==(const inputAction&, const inputAction&) = default;
};

// A decoded list: its first actions, up to the number asked for, and how many it holds.
struct InputList {
  std::vector<inputAction> actions;
  std::size_t count = 0;
};

// Decodes `body`, which must be exactly one JSON value with only white space around it,
// keeping the first `keep` actions. The rest are read as closely as the kept ones (a syntax
// error or a badly typed value anywhere fails the whole list, with the same message) and
// counted, but never stored: memory stays a small multiple of the body however many
// elements it holds. Running out of memory fails with kOutOfMemory.
[[nodiscard]] Result<InputList> decodeInputActions(std::string_view body, std::size_t keep);
// Decodes `body` keeping every action, as the command line does.
[[nodiscard]] Result<std::vector<inputAction>> decodeInputActions(std::string_view body);

}  // namespace vorlane::desktop
