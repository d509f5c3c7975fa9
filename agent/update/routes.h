// The update endpoints of the service: "/update/health", "/update/status",
// "/update/check", "/update/stage" and "/update/apply".
//
// The key check has already passed when a handler runs. Each handler starts with its own
// method check ("/update/status" has none), runs on the request's thread and keeps
// nothing between requests. Check and stage read the whole request body, of at most
// kManifestSourceLimit bytes, only after the method check; apply never reads it. Engine failures
// are answered with the engine's message: 400 for a failure the engine words itself, 502 for one
// passed up from the file system, the transport or the JSON reader (running out of memory in the
// engine among them, with a message that says so). No handler touches the
// background check's record except "/update/status", which copies it under its lock.
//
// The answer*() forms take the configuration, status record, install root and time limits
// explicitly, for tests; the handle*() forms use the process's.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config.h"
#include "http/message.h"
#include "selfupdate/error.h"
#include "update/status.h"

namespace vorlane::agent {

// The most a check or stage body may take. It only names a source (a URL or a path), so
// this is far above any real one; a longer body is one that cannot be read.
inline constexpr std::size_t kManifestSourceLimit = 1048576;

inline constexpr std::string_view kCheckSourceRefusal =
    "body must include 'manifest' (a URL/path) or 'manifest_url'";
inline constexpr std::string_view kStageSourceRefusal =
    "body must include 'manifest' (a URL/path/object) or 'manifest_url'";
inline constexpr std::string_view kApplyRefusal =
    "apply must run outside the request-serving agent";
inline constexpr std::string_view kApplyCommand =
    "vorlane-agent selfupdate-apply --supervisor launchd";

struct UpdateContext {
  const Config* config = nullptr;
  SelfupdateStatus* status = nullptr;
  std::function<std::string()> root;
  std::chrono::milliseconds manifestTimeout = kManifestFetchLimit;
  std::chrono::milliseconds payloadTimeout = kPayloadDownloadLimit;
};

// The process's configuration and status record, selfupdateAgentRoot, 30 s per manifest
// fetch and 120 s per payload download.
[[nodiscard]] UpdateContext processUpdateContext();

// The manifest source named by a check or stage body: empty for an empty or blank body;
// otherwise the body must be one JSON value, an object whose optional string members
// "manifest" and "manifest_url" (keys matched without regard to case) are taken exactly as
// sent, "manifest" winning unless it is empty. A body that cannot be read fails with the
// transport's message, and one longer than kManifestSourceLimit with kBodyTooLarge as
// soon as that is known (from its declared length, or once the limit is passed); one
// that does not decode fails with "bad json: <reason>". Running
// out of memory while decoding fails with json::kOutOfMemory alone (json::isOutOfMemory()),
// which the check and stage endpoints answer with writeOutOfMemory(), not as a bad body.
[[nodiscard]] Result<std::string> readManifestSource(const HttpRequest& request);

// 400 for the engine's own failures, 502 for those passed up unchanged.
[[nodiscard]] int selfupdateErrStatus(const selfupdate::Failure& failure);

// A record that could not be read for want of memory is answered with the out-of-memory
// 500 (writeOutOfMemory()), as a request that runs out of memory elsewhere is; any other
// unreadable record shows as "update_state_error".
void answerUpdateStatus(const UpdateContext& ctx, const HttpRequest& request,
                        HttpResponse& response);
void answerUpdateCheck(const UpdateContext& ctx, const HttpRequest& request,
                       HttpResponse& response);
void answerUpdateStage(const UpdateContext& ctx, const HttpRequest& request,
                       HttpResponse& response);

void handleUpdateHealth(const HttpRequest& request, HttpResponse& response);
void handleUpdateStatus(const HttpRequest& request, HttpResponse& response);
void handleUpdateCheck(const HttpRequest& request, HttpResponse& response);
void handleUpdateStage(const HttpRequest& request, HttpResponse& response);
void handleUpdateApply(const HttpRequest& request, HttpResponse& response);

}  // namespace vorlane::agent
