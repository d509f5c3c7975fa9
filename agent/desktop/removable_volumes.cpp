#include "desktop/removable_volumes.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "desktop/identity.h"

namespace vorlane::desktop {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

std::string errnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

// Reads every entry name of `dir` but "." and "..". The failure texts follow the
// platform's "op path: reason" form.
Result<std::vector<std::string>> readDirectory(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> handle(opendir(dir.c_str()));
  if (!handle) return fail("open " + dir + ": " + errnoText(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return fail("readdirent " + dir + ": " + errnoText(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

bool isRemovable(const std::string& plist, const PlatformTools& tools) {
  // All three keys are read, in this order, whatever the earlier ones said.
  PlistBool removable = plistBoolValue(plist, "RemovableMedia", tools);
  PlistBool ejectable = plistBoolValue(plist, "Ejectable", tools);
  PlistBool internal = plistBoolValue(plist, "Internal", tools);
  return removable.value || ejectable.value || (internal.known && !internal.value);
}

struct Probe {
  bool attempted = false;
  bool granted = false;
  std::string volume;
  std::string error;
};

// The access attempt itself: listing a volume's top directory is what makes macOS
// create the permission.
Probe probeVolumes(const PlatformTools& tools) {
  Probe probe;
  Result<std::vector<std::string>> paths = removableVolumePaths(tools);
  if (!paths) {
    probe.error = paths.error().message;
    return probe;
  }
  if (paths->empty()) {
    probe.error = std::string(kConnectRemovableVolumeMessage);
    return probe;
  }
  probe.attempted = true;
  for (const std::string& path : *paths) {
    probe.volume = path;
    Result<std::vector<std::string>> listed = readDirectory(path);
    if (listed) {
      probe.granted = true;
      probe.error.clear();
      break;
    }
    probe.error = listed.error().message;
  }
  return probe;
}

}  // namespace

PlistBool plistBoolValue(const std::string& data, const std::string& key,
                         const PlatformTools& tools) {
  Result<std::string> out =
      runPlatformTool(tools, "/usr/bin/plutil", {"-extract", key, "raw", "-o", "-", "-"}, data);
  if (!out) return {};
  std::string value = text::trim(*out);
  if (value == "true") return {true, true};
  if (value == "false") return {false, true};
  return {};
}

Result<std::vector<std::string>> removableVolumePaths(const PlatformTools& tools) {
  if (!tools.pathOf) return fail("no volumes folder");
  std::string root = tools.pathOf("/Volumes");
  Result<std::vector<std::string>> names = readDirectory(root);
  if (!names) return fail(names.error().message);
  std::sort(names->begin(), names->end());

  std::vector<std::string> kept;
  for (const std::string& name : *names) {
    // Always an absolute path, so no volume name can be taken for a diskutil option.
    std::string candidate = root + "/" + name;
    Result<std::string> plist =
        runPlatformTool(tools, "/usr/sbin/diskutil", {"info", "-plist", candidate});
    if (!plist) continue;
    if (isRemovable(*plist, tools)) kept.push_back(std::move(candidate));
  }
  return kept;
}

json::Object requestRemovableVolumes(const PlatformTools& tools) {
  RemovableObservation before = removableTCCObservation().read();
  Probe probe = probeVolumes(tools);
  removableTCCObservation().store(
      RemovableObservation{probe.attempted, probe.granted, probe.volume, probe.error});
  PaneOutcome pane = openTCCPane("removable_volumes", tools);

  json::Object result = json::Object::object();
  result["grant"] = "removable_volumes";
  result["attempted"] = probe.attempted;
  result["granted_before"] = before.measured ? json::Object(before.granted) : json::Object(nullptr);
  json::Object outcome = probe.attempted ? json::Object(probe.granted) : json::Object(nullptr);
  result["api_returned"] = outcome;
  result["granted_after"] = std::move(outcome);
  result["changed"] = probe.attempted && (!before.measured || before.granted != probe.granted);
  result["capability_now"] = probe.granted;
  result["settings_pane_opened"] = pane.opened;
  result["identity"] = agentIdentity();
  if (!probe.volume.empty()) result["volume"] = probe.volume;
  if (!probe.error.empty()) {
    result["error"] = probe.error;
    result["verdict"] = probe.error;
  }
  if (!pane.error.empty()) result["settings_pane_error"] = pane.error;
  return result;
}

}  // namespace vorlane::desktop
