// Privacy permissions: the permission status and report, and permission requests that
// raise the system prompts and open the matching System Settings panes.
//
// The report has no "ok" key:
//   {"os": "Darwin", "ready": bool, "identity": agentIdentity(),
//    "capabilities": {"screen_recording": E, "accessibility": E, "removable_volumes": R},
//    "request": the request object (only when one is passed)}
// Screen Recording and Accessibility are measured afresh by every report without a
// prompt; removable-volume access is reported from removableTCCObservation(), which only
// a removable-volume request (removable_volumes.h) replaces.
//
// Nothing here fails: a permission that cannot be confirmed reads as false, and a settings
// pane that cannot be opened is reported in the request result. Everything may be called
// from any thread; no function here takes the window-server lock. Requests block until
// each "/usr/bin/open" run exits (no time-out).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace vorlane::desktop {

// Requestable permission names, in request order.
inline constexpr std::array<std::string_view, 3> tccGrantNames = {
    "screen_recording", "accessibility", "removable_volumes"};
// The permissions that decide whether the agent is ready.
inline constexpr std::array<std::string_view, 2> coreTCCGrantNames = {"screen_recording",
                                                                      "accessibility"};

// How permission requests and the removable-volume probe reach the platform: the runner
// that starts programs, and the mapping of the platform's fixed paths ("/usr/bin/open",
// "/usr/sbin/diskutil", "/usr/bin/plutil", "/Volumes") to where they are on this system.
// Tests inject a recording runner and a temporary volumes folder.
struct PlatformTools {
  ProcessRunner* runner = nullptr;                      // never null when used
  std::function<std::string(std::string_view)> pathOf;  // fixed path -> actual path
};
// The system's runner and the platform path mapping of native/platform_paths.h.
[[nodiscard]] PlatformTools systemPlatformTools();
// Runs the platform program at `fixedPath` (mapped through tools.pathOf) with `args` and
// returns its standard output; fails when it cannot start or exits non-zero (the
// runner's message).
[[nodiscard]] Result<std::string> runPlatformTool(const PlatformTools& tools,
                                                  std::string_view fixedPath,
                                                  std::vector<std::string> args,
                                                  std::optional<std::string> stdinData = {});

// What the last removable-volume request observed; all zero at process start.
struct RemovableObservation {
  bool measured = false;  // a removable volume was found and an access attempted
  bool granted = false;   // one volume's top directory could be listed
  std::string volume;     // the volume tried last (the one listed, or the last failure)
  std::string error;      // the last failure text; empty when a listing succeeded
};

// The process-wide observation under a reader/writer lock: read() copies all four fields
// under the shared lock, store() replaces all four under the exclusive lock, so readers
// never see a mix of two requests.
class RemovableTCCObservation final {
 public:
  [[nodiscard]] RemovableObservation read() const;
  void store(RemovableObservation observation);

 private:
  mutable std::shared_mutex mu_;
  RemovableObservation value_;
};
[[nodiscard]] RemovableTCCObservation& removableTCCObservation();

// {"screen_recording": bool, "accessibility": bool}, measured without prompting (Screen
// Recording first).
[[nodiscard]] json::Object tccStatus();
// The boolean under `name`, or false when absent or not a boolean.
[[nodiscard]] bool boolStatus(const json::Object& status, std::string_view name);
// The permission report; `request` becomes its "request" member when given.
[[nodiscard]] json::Object tccReport(std::optional<json::Object> request = std::nullopt);

// System Settings link of a permission's privacy pane, or nullopt for an unknown name.
[[nodiscard]] std::optional<std::string> tccPaneURL(std::string_view which);

struct PaneOutcome {
  bool opened = false;
  std::string error;  // empty when opened
};
// Opens the pane by running "/usr/bin/open" with the link as its only argument; an
// unknown name gives {false, "unknown permission"} and runs nothing.
[[nodiscard]] PaneOutcome openTCCPane(std::string_view which, const PlatformTools& tools);

// One permission request. Screen Recording and Accessibility: the system request (may
// prompt), the pane opened in every case, status measured before and after:
//   {"grant", "attempted": true, "granted_before", "api_returned", "granted_after",
//    "changed", "capability_now", "settings_pane_opened", "identity",
//    "settings_pane_error" (only when not empty)}
// "removable_volumes": requestRemovableVolumes() (removable_volumes.h).
// Any other name (compared exactly): {"grant", "attempted": false,
// "error": "unknown permission"}, with no system request and no pane.
[[nodiscard]] json::Object requestTCCGrant(std::string_view which, const PlatformTools& tools);

// Requests each name in order (all of tccGrantNames when `names` is empty; names are not
// validated; a repeated name is requested again and its later result kept) and returns
// the permission report with the results keyed by name under "request".
[[nodiscard]] json::Object tccRequest(const std::vector<std::string>& names,
                                      const PlatformTools& tools);
// The same with systemPlatformTools().
[[nodiscard]] json::Object tccRequest(const std::vector<std::string>& names);

}  // namespace vorlane::desktop
