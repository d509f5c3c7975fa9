#include "desktop/identity.h"

#include <string>

namespace vorlane::desktop {

json::Object agentIdentity() {
  json::Object identity = json::Object::object();
  identity["display_name"] = std::string(kDisplayName);
  identity["bundle_id"] = std::string(kBundleId);
  return identity;
}

}  // namespace vorlane::desktop
