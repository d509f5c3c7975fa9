// The update endpoints of the service ("/update/health", "/update/status",
// "/update/check", "/update/stage", "/update/apply"). Each starts with its own method
// check ("/update/status" has none); the key check has already passed. Handlers run on
// the request's thread and keep nothing between requests.
#pragma once

#include "http_message.h"

namespace vorlane::agent {

void handleUpdateHealth(const HttpRequest& request, HttpResponse& response);
void handleUpdateStatus(const HttpRequest& request, HttpResponse& response);
void handleUpdateCheck(const HttpRequest& request, HttpResponse& response);
void handleUpdateStage(const HttpRequest& request, HttpResponse& response);
void handleUpdateApply(const HttpRequest& request, HttpResponse& response);

}  // namespace vorlane::agent
