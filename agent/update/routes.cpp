#include "update/routes.h"

#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "desktop/identity.h"
#include "http/router.h"
#include "selfupdate/fetch.h"
#include "selfupdate/signature.h"
#include "selfupdate/staging.h"
#include "selfupdate/state.h"
#include "update/health_report.h"

namespace vorlane::agent {
namespace {

// The fetched manifest once it verified against the configured key, channel and target;
// otherwise the failure has been answered already.
std::optional<selfupdate::Manifest> fetchTrusted(const UpdateContext& ctx,
                                                 const std::string& source,
                                                 HttpResponse& response) {
  selfupdate::Outcome<selfupdate::Manifest> manifest =
      selfupdate::FetchManifest(source, ctx.manifestTimeout);
  if (!manifest) {
    writeJSONStatus(response, selfupdateErrStatus(manifest.error()),
                    errorObject(manifest.error().message));
    return std::nullopt;
  }
  const Config& cfg = *ctx.config;
  selfupdate::Outcome<void> trusted = selfupdate::VerifyTrustedManifest(
      *manifest, cfg.selfupdateHMACKey, cfg.selfupdateChannel, cfg.selfupdateTarget);
  if (!trusted) {
    writeJSONStatus(response, selfupdateErrStatus(trusted.error()),
                    errorObject(trusted.error().message));
    return std::nullopt;
  }
  return std::move(*manifest);
}

// The source of a check or stage request, or nullopt once the refusal has been answered
// (the decoding reason is deliberately not shown).
std::optional<std::string> requiredSource(const HttpRequest& request, HttpResponse& response,
                                          std::string_view refusal) {
  Result<std::string> source = readManifestSource(request);
  if (!source && json::isOutOfMemory(source.error())) {
    writeOutOfMemory(response);  // not the client's fault: never the refusal of a bad body
    return std::nullopt;
  }
  if (!source || source->empty()) {
    writeJSONStatus(response, 400, errorObject(refusal));
    return std::nullopt;
  }
  return std::move(*source);
}

// The verified manifest that a check or stage request names, or nullopt once the refusal
// (method, source or manifest) has been answered.
std::optional<selfupdate::Manifest> requestedManifest(const UpdateContext& ctx,
                                                      const HttpRequest& request,
                                                      HttpResponse& response,
                                                      std::string_view sourceRefusal) {
  if (!requirePost(request, response)) return std::nullopt;
  std::optional<std::string> source = requiredSource(request, response, sourceRefusal);
  if (!source) return std::nullopt;
  return fetchTrusted(ctx, *source, response);
}

}  // namespace

UpdateContext processUpdateContext() {
  UpdateContext ctx;
  ctx.config = &config();
  ctx.status = &selfupdateStatus();
  ctx.root = selfupdateAgentRoot;
  return ctx;
}

Result<std::string> readManifestSource(const HttpRequest& request) {
  Result<std::string> body = request.body->readAll(kManifestSourceLimit);
  if (!body) return std::unexpected(body.error());
  if (text::trim(*body).empty()) return std::string();
  Result<json::Record> doc = json::parse(*body);
  if (!doc && json::isOutOfMemory(doc.error())) return std::unexpected(doc.error());
  if (!doc) return fail("bad json: " + doc.error().message);
  // The body is the client's to shape (a million tiny members): freed without allocating.
  json::ReleaseOnExit release(*doc);
  if (!doc->is_null() && !doc->is_object()) {
    return fail("bad json: cannot read " + std::string(doc->type_name()) +
                " into the manifest-source object");
  }
  std::string manifest;
  std::string manifestURL;
  if (Status st = json::readString(json::find(*doc, "manifest"), "manifest", manifest); !st) {
    return fail("bad json: " + st.error().message);
  }
  if (Status st = json::readString(json::find(*doc, "manifest_url"), "manifest_url", manifestURL);
      !st) {
    return fail("bad json: " + st.error().message);
  }
  return manifest.empty() ? manifestURL : manifest;
}

int selfupdateErrStatus(const selfupdate::Failure& failure) {
  return failure.isEngine() ? 400 : 502;
}

namespace {

void setNullable(json::Record& slot, const std::string& s) {
  if (s.empty()) {
    slot = nullptr;
  } else {
    slot = s;
  }
}

// The status answer. Its keys are in byte order, as in every result object, but it is a
// Record: the state record inside keeps its own field order, which a byte-ordered object
// would lose. So the keys are filled in that order here, in place and into reserved room,
// as json::makeObject() says.
json::Record statusAnswer(const Config& cfg, const SelfupdateStatus::Snapshot& check,
                          const selfupdate::Status& status) {
  return json::makeObject<json::Record>([&](json::Record& o) {
    o.get_ref<json::Record::object_t&>().reserve(8);
    json::Record& autoCheck = o["auto_check"];
    autoCheck = json::Record::object();
    autoCheck.get_ref<json::Record::object_t&>().reserve(9);
    autoCheck["channel"] = cfg.selfupdateChannel;
    autoCheck["checks"] = check.Checks;
    autoCheck["enabled"] = cfg.selfupdateEnabled;
    autoCheck["interval_s"] = cfg.selfupdateIntervalS;
    autoCheck["last_check"] = nullptr;
    if (check.LastCheck) autoCheck["last_check"] = *check.LastCheck;
    setNullable(autoCheck["last_error"], check.LastError);
    setNullable(autoCheck["manifest_url"], cfg.selfupdateManifestURL);
    autoCheck["target"] = cfg.selfupdateTarget;
    autoCheck["trust_configured"] = !cfg.selfupdateHMACKey.empty();
    o["backup_root"] = status.BackupRoot;
    o["current_version"] = status.CurrentVersion;
    o["ok"] = true;
    o["root"] = status.Root;
    o["staging_root"] = status.StagingRoot;
    // The slot first: a record built before it could only be freed by the library.
    json::Record& state = o["update_state"];
    if (status.UpdateState) state = selfupdate::stateRecord(*status.UpdateState);
    // A record that exists but cannot be read is not "no record": say why, after the record.
    if (!status.UpdateStateError.empty()) o["update_state_error"] = status.UpdateStateError;
  });
}

}  // namespace

void answerUpdateStatus(const UpdateContext& ctx, const HttpRequest&, HttpResponse& response) {
  const std::string root = ctx.root();
  const SelfupdateStatus::Snapshot check = ctx.status->snapshot();
  const selfupdate::Status status = selfupdate::GetStatus(root, std::string(desktop::agentVersion));
  // A record that could not be read for want of memory is no fault of the record: this
  // request ends as every one that runs out of memory does.
  if (status.UpdateStateOutOfMemory) return writeOutOfMemory(response);
  json::Record answer = statusAnswer(*ctx.config, check, status);
  json::ReleaseOnExit release(answer);
  writeJSONStatus(response, 200, answer);
}

void answerUpdateCheck(const UpdateContext& ctx, const HttpRequest& request,
                       HttpResponse& response) {
  std::optional<selfupdate::Manifest> manifest =
      requestedManifest(ctx, request, response, kCheckSourceRefusal);
  if (!manifest) return;
  // A plain text comparison on purpose: any published version other than the running
  // one, older or equal in version order, is reported as available.
  writeJSON(response, json::makeObject([&](json::Object& o) {
              o["ok"] = true;
              o["current_version"] = std::string(desktop::agentVersion);
              o["manifest_version"] = manifest->Version;
              o["update_available"] = manifest->Version != desktop::agentVersion;
            }));
}

void answerUpdateStage(const UpdateContext& ctx, const HttpRequest& request,
                       HttpResponse& response) {
  std::optional<selfupdate::Manifest> manifest =
      requestedManifest(ctx, request, response, kStageSourceRefusal);
  if (!manifest) return;
  const Config& cfg = *ctx.config;
  selfupdate::Outcome<selfupdate::StageResult> staged = selfupdate::StageTrustedUpdate(
      *manifest, ctx.root(), "", ctx.payloadTimeout, cfg.selfupdateHMACKey, cfg.selfupdateChannel,
      cfg.selfupdateTarget);
  if (!staged) {
    writeJSONStatus(response, selfupdateErrStatus(staged.error()),
                    errorObject(staged.error().message));
    return;
  }
  writeJSON(response, json::makeObject([&](json::Object& o) {
              o["ok"] = true;
              o["version"] = staged->Version;
              o["staging_dir"] = staged->StagingDir;
              // In place, item by item: a list converted whole is built aside, and one that
              // runs out of memory part-way is freed by the library, which allocates.
              json::Object& files = o["files"];
              files = json::Object::array();
              files.get_ref<json::Object::array_t&>().reserve(staged->Files.size());
              for (const std::string& file : staged->Files) files.push_back(file);
            }));
}

void handleUpdateHealth(const HttpRequest& request, HttpResponse& response) {
  if (!requireGet(request, response)) return;
  writeJSON(response, nativeHealthReport());
}

void handleUpdateStatus(const HttpRequest& request, HttpResponse& response) {
  answerUpdateStatus(processUpdateContext(), request, response);
}

void handleUpdateCheck(const HttpRequest& request, HttpResponse& response) {
  answerUpdateCheck(processUpdateContext(), request, response);
}

void handleUpdateStage(const HttpRequest& request, HttpResponse& response) {
  answerUpdateStage(processUpdateContext(), request, response);
}

void handleUpdateApply(const HttpRequest& request, HttpResponse& response) {
  if (!requirePost(request, response)) return;
  writeJSONStatus(response, 409,
                  json::Object{{"ok", false},
                               {"error", std::string(kApplyRefusal)},
                               {"apply_requires_external_supervisor", true},
                               {"command", std::string(kApplyCommand)}});
}

}  // namespace vorlane::agent
