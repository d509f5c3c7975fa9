// Who the agent says it is. Every result that names the host application carries the same
// two values, and the update code compares against the same running version.
//
// Pure values; safe from any thread.
#pragma once

#include <string_view>

#include "base/json.h"

namespace vorlane::desktop {

inline constexpr std::string_view kDisplayName = "Vorlane";
inline constexpr std::string_view kBundleId = "com.vorlane.desktop";

// The agent's own version, used as the running version by the update checks.
inline constexpr std::string_view agentVersion = "0.1.3";

// {"bundle_id": kBundleId, "display_name": kDisplayName}, built afresh on every call so
// callers may place or change it freely.
[[nodiscard]] json::Object agentIdentity();

}  // namespace vorlane::desktop
