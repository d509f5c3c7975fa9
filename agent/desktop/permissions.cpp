#include "desktop/permissions.h"

#include <mutex>
#include <utility>

#include "desktop/identity.h"
#include "desktop/removable_volumes.h"
#include "native/native.h"
#include "native/platform_paths.h"

namespace vorlane::desktop {
namespace {

constexpr std::string_view kUnknownPermission = "unknown permission";

json::Object coreCapability(bool granted) {
  json::Object entry = json::Object::object();
  entry["ok"] = granted;
  entry["granted"] = granted;
  entry["measured"] = true;
  entry["identity"] = std::string(kDisplayName);
  entry["bundle_id"] = std::string(kBundleId);
  return entry;
}

json::Object removableCapability(const RemovableObservation& seen) {
  json::Object entry = json::Object::object();
  entry["ok"] = seen.granted;
  entry["granted"] = seen.measured ? json::Object(seen.granted) : json::Object(nullptr);
  entry["measured"] = seen.measured;
  entry["required_for_ready"] = false;
  entry["request_requires_mounted_volume"] = true;
  entry["identity"] = std::string(kDisplayName);
  entry["bundle_id"] = std::string(kBundleId);
  if (!seen.volume.empty()) entry["volume"] = seen.volume;
  if (!seen.error.empty()) entry["error"] = seen.error;
  return entry;
}

json::Object unknownPermission(std::string_view which) {
  json::Object result = json::Object::object();
  result["grant"] = std::string(which);
  result["attempted"] = false;
  result["error"] = std::string(kUnknownPermission);
  return result;
}

}  // namespace

RemovableObservation RemovableTCCObservation::read() const {
  std::shared_lock lock(mu_);
  return value_;
}

void RemovableTCCObservation::store(RemovableObservation observation) {
  std::unique_lock lock(mu_);
  value_ = std::move(observation);
}

RemovableTCCObservation& removableTCCObservation() {
  // Leaked on purpose: request threads may still read it while the process exits.
  static auto* observation = new RemovableTCCObservation;
  return *observation;
}

json::Object tccStatus() {
  json::Object status = json::Object::object();
  // Screen Recording is measured first, then Accessibility; neither call prompts.
  status["screen_recording"] = screen_capture_preflight() != 0;
  status["accessibility"] = ax_trusted_no_prompt() != 0;
  return status;
}

bool boolStatus(const json::Object& status, std::string_view name) {
  if (!status.is_object()) return false;
  auto it = status.find(std::string(name));
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

json::Object tccReport(std::optional<json::Object> request) {
  json::Object status = tccStatus();
  json::Object capabilities = json::Object::object();
  bool ready = true;
  for (std::string_view name : coreTCCGrantNames) {
    bool granted = boolStatus(status, name);
    capabilities[std::string(name)] = coreCapability(granted);
    ready = ready && granted;
  }
  capabilities["removable_volumes"] = removableCapability(removableTCCObservation().read());

  json::Object report = json::Object::object();
  report["os"] = "Darwin";
  report["ready"] = ready;
  report["capabilities"] = std::move(capabilities);
  report["identity"] = agentIdentity();
  if (request) report["request"] = std::move(*request);
  return report;
}

PlatformTools systemPlatformTools() {
  PlatformTools tools;
  tools.runner = &systemProcessRunner();
  tools.pathOf = [](std::string_view fixedPath) { return sim::platformPath(fixedPath); };
  return tools;
}

Result<std::string> runPlatformTool(const PlatformTools& tools, std::string_view fixedPath,
                                    std::vector<std::string> args,
                                    std::optional<std::string> stdinData) {
  if (tools.runner == nullptr || !tools.pathOf) {
    return fail("no process runner for " + std::string(fixedPath));
  }
  ProcessRequest request;
  request.path = tools.pathOf(fixedPath);
  request.args = std::move(args);
  request.stdinData = std::move(stdinData);
  return tools.runner->run(request);
}

std::optional<std::string> tccPaneURL(std::string_view which) {
  std::string_view anchor;
  if (which == "screen_recording") {
    anchor = "Privacy_ScreenCapture";
  } else if (which == "accessibility") {
    anchor = "Privacy_Accessibility";
  } else if (which == "removable_volumes") {
    anchor = "Privacy_FilesAndFolders";
  } else {
    return std::nullopt;
  }
  return "x-apple.systempreferences:com.apple.preference.security?" + std::string(anchor);
}

PaneOutcome openTCCPane(std::string_view which, const PlatformTools& tools) {
  std::optional<std::string> url = tccPaneURL(which);
  if (!url) return {false, std::string(kUnknownPermission)};
  if (tools.runner == nullptr || !tools.pathOf) {
    return {false, "no process runner for /usr/bin/open"};
  }
  // open's exit status is the whole answer: what it prints goes nowhere, and whatever it
  // leaves running cannot hold the request up.
  Result<std::string> ran = tools.runner->run(ProcessRequest{.path = tools.pathOf("/usr/bin/open"),
                                                             .args = {std::move(*url)},
                                                             .discardStderr = true,
                                                             .discardStdout = true});
  if (!ran) return {false, ran.error().message};
  return {true, ""};
}

json::Object requestTCCGrant(std::string_view which, const PlatformTools& tools) {
  if (which == "removable_volumes") return requestRemovableVolumes(tools);
  bool before = boolStatus(tccStatus(), which);
  bool api = false;
  if (which == "screen_recording") {
    api = screen_capture_request() != 0;
  } else if (which == "accessibility") {
    api = ax_trusted_with_prompt() != 0;
  } else {
    return unknownPermission(which);
  }
  // The pane is shown even when the permission is already granted, so the user always
  // sees where it lives.
  PaneOutcome pane = openTCCPane(which, tools);
  bool after = boolStatus(tccStatus(), which);

  json::Object result = json::Object::object();
  result["grant"] = std::string(which);
  result["attempted"] = true;
  result["granted_before"] = before;
  result["api_returned"] = api;
  result["granted_after"] = after;
  result["changed"] = before != after;
  result["capability_now"] = after;
  result["settings_pane_opened"] = pane.opened;
  result["identity"] = agentIdentity();
  if (!pane.error.empty()) result["settings_pane_error"] = pane.error;
  return result;
}

json::Object tccRequest(const std::vector<std::string>& names, const PlatformTools& tools) {
  json::Object requests = json::Object::object();
  if (names.empty()) {
    for (std::string_view name : tccGrantNames) {
      requests[std::string(name)] = requestTCCGrant(name, tools);
    }
  } else {
    for (const std::string& name : names) requests[name] = requestTCCGrant(name, tools);
  }
  return tccReport(std::move(requests));
}

json::Object tccRequest(const std::vector<std::string>& names) {
  return tccRequest(names, systemPlatformTools());
}

}  // namespace vorlane::desktop
