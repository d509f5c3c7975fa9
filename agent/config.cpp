#include "config.h"

#include <charconv>
#include <cstdlib>

#include "base/text.h"
#include "paths.h"

namespace vorlane::agent {
namespace {

std::string valueOf(const EnvLookup& env, std::string_view name) { return env(name).value_or(""); }

// Only "+"/"-" and ASCII digits; from_chars alone would accept neither a "+" nor refuse
// trailing text on its own.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string digits = negative ? "-" + std::string(s) : std::string(s);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

Config& mutableConfig() {
  static Config value;
  return value;
}

}  // namespace

const EnvLookup& processEnvironment() {
  static const EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return lookup;
}

int64_t envIntDefault(const EnvLookup& env, std::string_view name, int64_t fallback) {
  std::optional<int64_t> value = parseDecimal(valueOf(env, name));
  if (!value || *value <= 0) return fallback;
  return *value;
}

Config configFromEnvironment(const EnvLookup& env) {
  Config c;
  c.selfupdateManifestURL = text::trim(valueOf(env, "VORLANE_AGENT_SELFUPDATE_MANIFEST"));
  c.selfupdateHMACKey = valueOf(env, "VORLANE_AGENT_SELFUPDATE_HMAC_KEY");
  c.selfupdateChannel = text::trim(valueOf(env, "VORLANE_AGENT_SELFUPDATE_CHANNEL"));
  c.selfupdateTarget = text::trim(valueOf(env, "VORLANE_AGENT_SELFUPDATE_TARGET"));
  // The switch is only consulted once everything the check needs is configured.
  if (!c.selfupdateManifestURL.empty() && !c.selfupdateHMACKey.empty() &&
      !c.selfupdateTarget.empty()) {
    std::string sw = valueOf(env, "VORLANE_AGENT_SELFUPDATE");
    c.selfupdateEnabled = sw != "0" && sw != "false";
  }
  c.selfupdateIntervalS =
      envIntDefault(env, "VORLANE_AGENT_SELFUPDATE_INTERVAL_S", kDefaultSelfupdateIntervalS);
  if (c.selfupdateChannel.empty()) c.selfupdateChannel = kDefaultSelfupdateChannel;
  return c;
}

void initConfig() { mutableConfig() = configFromEnvironment(processEnvironment()); }

const Config& config() { return mutableConfig(); }

std::string homeDirectory(const EnvLookup& env) {
  std::string home = valueOf(env, "HOME");
  return home.empty() ? std::string(kFallbackHome) : home;
}

std::string keyFileLocation(const EnvLookup& env) {
  std::string configured = text::trim(valueOf(env, "VORLANE_NATIVE_KEY_FILE"));
  if (!configured.empty()) return configured;
  return joinPath({homeDirectory(env), "vorlane", "vorlane-agent", ".agent_key"});
}

}  // namespace vorlane::agent
