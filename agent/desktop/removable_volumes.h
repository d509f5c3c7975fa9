// The removable-volume permission. macOS creates it only when the agent touches a mounted
// removable volume, so a request finds the removable volumes under "/Volumes" and lists
// the top directory of each in turn until one listing succeeds, records what it saw in
// removableTCCObservation() and opens the Files and Folders pane.
//
// Programs are run through PlatformTools (absolute paths, argument lists, never a shell;
// every volume argument is an absolute path, so a volume name never reads as an option):
//   "/usr/sbin/diskutil" info -plist <volume path>        (once per "/Volumes" entry)
//   "/usr/bin/plutil" -extract <key> raw -o - -           (plist on standard input)
// Blocking; safe from any thread (the observation has its own lock; two concurrent
// requests both probe and the later store wins).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/permissions.h"

namespace vorlane::desktop {

// Shown when no removable volume is mounted.
inline constexpr std::string_view kConnectRemovableVolumeMessage =
    "Connect a removable volume, then click Request & open Settings again. macOS only "
    "creates this permission when Vorlane attempts access to a mounted removable volume.";

struct PlistBool {
  bool value = false;
  bool known = false;  // false when plutil failed or printed anything but true/false
};
// A top-level boolean of a property list, read with plutil.
[[nodiscard]] PlistBool plistBoolValue(const std::string& data, const std::string& key,
                                       const PlatformTools& tools);

// The removable volumes under the volumes folder, in byte order of their names, as paths
// under tools.pathOf("/Volumes"). A candidate is kept when "RemovableMedia" or "Ejectable"
// is true or "Internal" is known and false; a candidate whose diskutil run fails is
// skipped. Fails only when the volumes folder cannot be listed.
[[nodiscard]] Result<std::vector<std::string>> removableVolumePaths(const PlatformTools& tools);

// The request for "removable_volumes" (no "ok" key):
//   {"grant": "removable_volumes", "attempted", "granted_before" (null unless measured
//    before), "api_returned" and "granted_after" (granted when attempted, else null),
//    "changed", "capability_now", "settings_pane_opened", "identity",
//    "volume", "error", "verdict" (= "error"), "settings_pane_error" (each only when not empty)}
// The pane is opened in every case.
[[nodiscard]] json::Object requestRemovableVolumes(const PlatformTools& tools);

}  // namespace vorlane::desktop
