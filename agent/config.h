// Configuration from the environment. There is no configuration file: the self-update
// settings are read once at process start (initConfig, before the command line is looked
// at), and the key-file location once when the service starts (keyFileLocation).
//
// The pure functions take an environment lookup so tests can feed a table; the process
// uses processEnvironment(). After initConfig() the values never change and config()
// may be read from any thread without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane::agent {

// nullopt when the variable is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
[[nodiscard]] const EnvLookup& processEnvironment();

inline constexpr int64_t kDefaultSelfupdateIntervalS = 21600;
inline constexpr std::string_view kDefaultSelfupdateChannel = "stable";
// Used when HOME is unset or empty: root's home on macOS, where a launchd daemon without
// HOME runs; no other user can write there, so nobody can plant a key for us.
inline constexpr std::string_view kFallbackHome = "/var/root";

struct Config {
  std::string selfupdateManifestURL;  // trimmed
  std::string selfupdateHMACKey;      // exactly as set: blanks are part of the key
  std::string selfupdateChannel;      // trimmed; "stable" when empty
  std::string selfupdateTarget;       // trimmed
  bool selfupdateEnabled = false;
  int64_t selfupdateIntervalS = kDefaultSelfupdateIntervalS;
};

// The value of a decimal integer variable ("+"/"-" then ASCII digits only, fitting int64);
// `fallback` when unset, empty, not such an integer, or 0 or below.
[[nodiscard]] int64_t envIntDefault(const EnvLookup& env, std::string_view name, int64_t fallback);

// The self-update settings and the rule that switches the background check on.
[[nodiscard]] Config configFromEnvironment(const EnvLookup& env);

// Fills the process-wide configuration from the real environment; called once at start,
// on the main thread, before any other thread exists.
void initConfig();
[[nodiscard]] const Config& config();

// HOME as set, or kFallbackHome when unset or empty.
[[nodiscard]] std::string homeDirectory(const EnvLookup& env);
// VORLANE_NATIVE_KEY_FILE trimmed (used as it stands, relative paths included), or
// <home>/vorlane/vorlane-agent/.agent_key when that is empty.
[[nodiscard]] std::string keyFileLocation(const EnvLookup& env);

}  // namespace vorlane::agent
