#include "desktop/input_validation.h"

#include <cmath>
#include <string>

#include "base/text.h"
#include "desktop/typing.h"

namespace vorlane::desktop {
namespace {

constexpr int64_t kDefaultWaitForEstimateMs = 100;
constexpr int64_t kClickHoldForEstimateMs = 30;

std::unexpected<Error> failAt(std::size_t i, std::string_view what) {
  return fail("action " + std::to_string(i) + " " + std::string(what));
}

bool validCoordinate(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxCoordinate; }

int64_t orDefault(int64_t value, int64_t fallback) { return value <= 0 ? fallback : value; }

// Checks one action and adds its share of the delay estimate to `total`. The limits
// checked before each addition keep `total` far from overflow.
Status checkAction(std::size_t i, const inputAction& a, int64_t& total) {
  const std::string& name = a.Action;
  if (name == "move" || name == "down" || name == "up" || name == "click") {
    if (!validCoordinate(a.X) || !validCoordinate(a.Y)) return failAt(i, "has invalid coordinates");
    if (name == "click") total += kClickHoldForEstimateMs;
  } else if (name == "type") {
    std::size_t units = text::utf16Length(a.Text);
    if (units > kMaxTextUtf16) return failAt(i, "text exceeds 4096 UTF-16 code units");
    int64_t iv = orDefault(a.IntervalMs, kDefaultTypeIntervalMs);
    if (iv > kMaxIntervalMs) return failAt(i, "interval_ms exceeds 1000");
    total += static_cast<int64_t>(units) * iv;
  } else if (name == "wait") {
    int64_t ms = orDefault(a.Ms, kDefaultWaitForEstimateMs);
    if (ms > kMaxWaitMs) return failAt(i, "wait exceeds 30000 ms");
    total += ms;
  } else if (name == "hotkey") {
    if (a.Keys.empty() || a.Keys.size() > kMaxHotkeyKeys) {
      return failAt(i, "hotkey requires between 1 and 16 keys");
    }
    int64_t iv = orDefault(a.IntervalMs, kDefaultHotkeyIntervalMs);
    if (iv > kMaxIntervalMs) return failAt(i, "interval_ms exceeds 1000");
    total += 2 * static_cast<int64_t>(a.Keys.size()) * iv;
  } else if (name == "key_down" || name == "key_up") {
    if (a.Keycode < 0 || a.Keycode > kMaxKeycode) return failAt(i, "has invalid keycode");
  } else if (name != "scroll") {
    return failAt(i, "has unknown action " + text::quote(name));
  }
  return {};
}

}  // namespace

Status validateInputActions(std::span<const inputAction> actions) {
  int64_t total = 0;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (Status s = checkAction(i, actions[i], total); !s) return s;
    if (total > kMaxTotalDelayMs) {
      return fail("input actions exceed the 30000 ms aggregate delay limit");
    }
  }
  return {};
}

}  // namespace vorlane::desktop
