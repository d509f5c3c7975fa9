/*
 * Serves the self-update endpoints. Check and stage share one chain: check the method, read the
 * manifest source from the body, fetch the manifest, then verify it against the configured key,
 * channel and target. Each step answers its own refusal and stops the chain by returning nullopt,
 * so a caller that gets nullopt must write nothing more. Status combines the configuration, one
 * snapshot of the background check and the engine's view of the install root. Apply only refuses,
 * naming the command to run outside the agent; the handle*() forms build the process's context and
 * pass it to the answer*() forms.
 */
#include "update_routes.h"

#include <limits>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "desktop/identity.h"
#include "reports.h"
#include "router.h"
#include "selfupdate/fetch.h"
#include "selfupdate/signature.h"
#include "selfupdate/staging.h"
#include "selfupdate/state.h"

namespace vorlane::agent {
namespace {

// Empty strings go out as JSON null, so an unset manifest URL or a cleared last error reads as
// null rather than as an empty string.
json::Object nullableString(const std::string& s) {
  return s.empty() ? json::Object(nullptr) : json::Object(s);
}

// The fetched manifest once it verified against the configured key, channel and target;
// otherwise the failure has been answered already.
std::optional<selfupdate::Manifest> fetchTrusted(const UpdateContext& ctx,
                                                 const std::string& source,
                                                 HttpResponse& response) {
  selfupdate::Outcome<selfupdate::Manifest> manifest =
      selfupdate::FetchManifest(source, ctx.manifestTimeout);
  // Fetch failures are answered through selfupdateErrStatus: 400 when the engine itself failed,
  // 502 when it passed up a lower failure.
  if (!manifest) {
    writeJSONStatus(response, selfupdateErrStatus(manifest.error()),
                    errorObject(manifest.error().message));
    return std::nullopt;
  }
  const Config& cfg = *ctx.config;
  // Verification runs only after a successful fetch, with the configuration as it stands at this
  // call; its status code is chosen the same way as for a fetch failure.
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
  // Out of memory is tested first, because the next test would otherwise turn it into the 400
  // source refusal.
  if (!source && json::isOutOfMemory(source.error())) {
    writeOutOfMemory(response);  // not the client's fault: never the refusal of a bad body
    return std::nullopt;
  }
  // Every other read or decode failure, and an empty source (an empty or blank body, or both
  // members empty or absent), gets the same 400 refusal text.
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
  Result<std::string> body = request.body->readAll(std::numeric_limits<std::size_t>::max());
  if (!body) return std::unexpected(body.error());
  // A whitespace-only body names no source and is never parsed; for example a body of two spaces
  // and a newline gives an empty string.
  if (text::trim(*body).empty()) return std::string();
  Result<json::Record> doc = json::parse(*body);
  // Only out of memory keeps the parser's error as it is; every other parse failure gets the "bad
  // json: " prefix.
  if (!doc && json::isOutOfMemory(doc.error())) return std::unexpected(doc.error());
  if (!doc) return fail("bad json: " + doc.error().message);
  // The body is the client's to shape (a million tiny members): freed without allocating.
  json::ReleaseOnExit release(*doc);
  // A top-level null passes this test as an object does; any other type, such as an array or a
  // number, is refused with its type name.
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
  // "manifest" wins unless it is empty: {"manifest":"a","manifest_url":"b"} gives "a", while
  // {"manifest":"","manifest_url":"b"} gives "b".
  return manifest.empty() ? manifestURL : manifest;
}

int selfupdateErrStatus(const selfupdate::Failure& failure) {
  return failure.isEngine() ? 400 : 502;
}

void answerUpdateStatus(const UpdateContext& ctx, const HttpRequest&, HttpResponse& response) {
  // The root is recomputed through ctx.root on each request, and the snapshot is taken once, so
  // last_check, last_error and checks all come from one update.
  const std::string root = ctx.root();
  const SelfupdateStatus::Snapshot check = ctx.status->snapshot();
  const selfupdate::Status status = selfupdate::GetStatus(root, std::string(desktop::agentVersion));
  const Config& cfg = *ctx.config;

  // trust_configured only says whether a key is set; the key itself never appears in the answer.
  json::Object autoCheck{
      {"enabled", cfg.selfupdateEnabled},
      {"manifest_url", nullableString(cfg.selfupdateManifestURL)},
      {"interval_s", cfg.selfupdateIntervalS},
      {"channel", cfg.selfupdateChannel},
      {"target", cfg.selfupdateTarget},
      {"trust_configured", !cfg.selfupdateHMACKey.empty()},
      {"last_check", check.LastCheck ? json::Object(*check.LastCheck) : json::Object(nullptr)},
      {"last_error", nullableString(check.LastError)},
      {"checks", check.Checks},
  };
  json::ReleaseOnExit releaseAutoCheck(autoCheck);
  json::Object sorted{
      {"ok", true},
      {"root", status.Root},
      {"current_version", status.CurrentVersion},
      {"staging_root", status.StagingRoot},
      {"backup_root", status.BackupRoot},
      {"auto_check", std::move(autoCheck)},
  };
  json::ReleaseOnExit releaseSorted(sorted);
  // The state record keeps its own field order, which a byte-ordered object would lose;
  // its key sorts after every other, so it is appended to the ordered copy.
  json::Record answer(sorted);
  json::ReleaseOnExit releaseAnswer(answer);
  // When the engine reports no state record, update_state is sent as null.
  json::Record state =
      status.UpdateState ? selfupdate::stateRecord(*status.UpdateState) : json::Record(nullptr);
  json::ReleaseOnExit releaseState(state);
  answer["update_state"] = std::move(state);
  writeJSONStatus(response, 200, answer);
}

void answerUpdateCheck(const UpdateContext& ctx, const HttpRequest& request,
                       HttpResponse& response) {
  std::optional<selfupdate::Manifest> manifest =
      requestedManifest(ctx, request, response, kCheckSourceRefusal);
  if (!manifest) return;
  // A plain text comparison on purpose: any published version other than the running
  // one, older or equal in version order, is reported as available.
  writeJSON(response,
            json::Object{{"ok", true},
                         {"current_version", std::string(desktop::agentVersion)},
                         {"manifest_version", manifest->Version},
                         {"update_available", manifest->Version != desktop::agentVersion}});
}

void answerUpdateStage(const UpdateContext& ctx, const HttpRequest& request,
                       HttpResponse& response) {
  std::optional<selfupdate::Manifest> manifest =
      requestedManifest(ctx, request, response, kStageSourceRefusal);
  // Staging gets the already verified manifest and is passed the key, channel and target again;
  // ctx.root() is evaluated afresh here, separately from any status request.
  if (!manifest) return;
  const Config& cfg = *ctx.config;
  selfupdate::Outcome<selfupdate::StageResult> staged = selfupdate::StageTrustedUpdate(
      *manifest, ctx.root(), "", ctx.payloadTimeout, cfg.selfupdateHMACKey, cfg.selfupdateChannel,
      cfg.selfupdateTarget);
  // Stage failures use the same 400/502 split as fetch and verify failures.
  if (!staged) {
    writeJSONStatus(response, selfupdateErrStatus(staged.error()),
                    errorObject(staged.error().message));
    return;
  }
  writeJSON(response, json::Object{{"ok", true},
                                   {"version", staged->Version},
                                   {"staging_dir", staged->StagingDir},
                                   {"files", staged->Files}});
}

void handleUpdateHealth(const HttpRequest& request, HttpResponse& response) {
  // Only GET is answered, with the native health report as it stands.
  if (!requireGet(request, response)) return;
  writeJSON(response, nativeHealthReport());
}

void handleUpdateStatus(const HttpRequest& request, HttpResponse& response) {
  // There is no method check here, so any method gets the status answer.
  answerUpdateStatus(processUpdateContext(), request, response);
}

void handleUpdateCheck(const HttpRequest& request, HttpResponse& response) {
  answerUpdateCheck(processUpdateContext(), request, response);
}

void handleUpdateStage(const HttpRequest& request, HttpResponse& response) {
  answerUpdateStage(processUpdateContext(), request, response);
}

void handleUpdateApply(const HttpRequest& request, HttpResponse& response) {
  // Apply never reads the body, stages or installs: a POST gets 409 with the command an outside
  // supervisor should run, and any other method gets requirePost's refusal.
  if (!requirePost(request, response)) return;
  writeJSONStatus(response, 409,
                  json::Object{{"ok", false},
                               {"error", std::string(kApplyRefusal)},
                               {"apply_requires_external_supervisor", true},
                               {"command", std::string(kApplyCommand)}});
}

}  // namespace vorlane::agent
