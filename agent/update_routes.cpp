#include "update_routes.h"

#include "reports.h"
#include "router.h"

namespace vorlane::agent {
namespace {

// Answer of the endpoints whose engine is not wired into this build yet.
void notAvailable(HttpResponse& response) {
  writeJSONStatus(response, 501, errorObject("self-update is not available in this build"));
}

}  // namespace

void handleUpdateHealth(const HttpRequest& request, HttpResponse& response) {
  if (!requireGet(request, response)) return;
  writeJSON(response, nativeHealthReport());
}

void handleUpdateStatus(const HttpRequest&, HttpResponse& response) { notAvailable(response); }

void handleUpdateCheck(const HttpRequest& request, HttpResponse& response) {
  if (!requirePost(request, response)) return;
  notAvailable(response);
}

void handleUpdateStage(const HttpRequest& request, HttpResponse& response) {
  if (!requirePost(request, response)) return;
  notAvailable(response);
}

void handleUpdateApply(const HttpRequest& request, HttpResponse& response) {
  if (!requirePost(request, response)) return;
  writeJSONStatus(response, 409,
                  json::Object{{"ok", false},
                               {"error", "apply must run outside the request-serving agent"},
                               {"apply_requires_external_supervisor", true},
                               {"command", "vorlane-agent selfupdate-apply --supervisor launchd"}});
}

}  // namespace vorlane::agent
