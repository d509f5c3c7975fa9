/*
 * Drives configFromEnvironment and keyFileLocation through an EnvLookup built from a map, so no
 * real environment variable is read. The tests pin the defaults, the rule that switches the update
 * check on, how each value is trimmed, how the interval is parsed and where the key file lives.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <map>

namespace vorlane::agent {
namespace {

// The map is moved into the lambda so the lookup outlives the argument. A name missing from the
// map gives nullopt, which the tests keep apart from a name set to an empty string: HOME unset and
// HOME "" are separate cases.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// With nothing set the check stays off, and the interval defaults to 21600 seconds, which is six
// hours (21600 / 3600 = 6).
TEST(Config, NothingSetGivesDefaultsAndTheCheckOff) {
  Config c = configFromEnvironment(envOf({}));
  EXPECT_EQ(c.selfupdateManifestURL, "");
  EXPECT_EQ(c.selfupdateHMACKey, "");
  EXPECT_EQ(c.selfupdateTarget, "");
  EXPECT_EQ(c.selfupdateChannel, "stable");
  EXPECT_EQ(c.selfupdateIntervalS, 21600);
  EXPECT_FALSE(c.selfupdateEnabled);
}

// The check is on only with a non-blank manifest, a non-blank target and a non-empty key, and with
// the switch not exactly "0" or "false". The match is exact, so "FALSE", "no", " 0" and "" all
// leave it on.
TEST(Config, EnabledRule) {
  struct Case {
    std::map<std::string, std::string> extra;
    std::string manifest, key, target;
    bool enabled;
  };
  const Case cases[] = {
      {{}, "https://m", "k", "darwin-arm64", true},
      {{{"VORLANE_AGENT_SELFUPDATE", "0"}}, "https://m", "k", "t", false},
      {{{"VORLANE_AGENT_SELFUPDATE", "false"}}, "https://m", "k", "t", false},
      {{{"VORLANE_AGENT_SELFUPDATE", "FALSE"}}, "https://m", "k", "t", true},
      {{{"VORLANE_AGENT_SELFUPDATE", "no"}}, "https://m", "k", "t", true},
      {{{"VORLANE_AGENT_SELFUPDATE", " 0"}}, "https://m", "k", "t", true},
      {{{"VORLANE_AGENT_SELFUPDATE", ""}}, "https://m", "k", "t", true},
      {{}, "   ", "k", "t", false},           // blank source counts as unset
      {{}, "https://m", "k", " \t ", false},  // blank target counts as unset
      {{}, "https://m", "", "t", false},
      {{}, "https://m", "  ", "t", true},  // a blank key is a key
  };
  // Every case sets all three variables, even to an empty string. The row with an empty key
  // therefore tests a key set to "", not an unset one.
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars = c.extra;
    vars["VORLANE_AGENT_SELFUPDATE_MANIFEST"] = c.manifest;
    vars["VORLANE_AGENT_SELFUPDATE_HMAC_KEY"] = c.key;
    vars["VORLANE_AGENT_SELFUPDATE_TARGET"] = c.target;
    Config got = configFromEnvironment(envOf(vars));
    EXPECT_EQ(got.selfupdateEnabled, c.enabled)
        << "manifest=" << c.manifest << " key=" << c.key << " target=" << c.target;
  }
}

// Manifest, channel and target lose leading and trailing whitespace, Unicode spaces such as U+00A0
// and U+3000 included. The HMAC key is kept byte for byte, and a channel that trims to nothing
// falls back to "stable".
TEST(Config, ValuesAreCleanedExceptTheKey) {
  Config c =
      configFromEnvironment(envOf({{"VORLANE_AGENT_SELFUPDATE_MANIFEST", " \u00a0https://m\n"},
                                   {"VORLANE_AGENT_SELFUPDATE_HMAC_KEY", " secret "},
                                   {"VORLANE_AGENT_SELFUPDATE_CHANNEL", "  beta "},
                                   {"VORLANE_AGENT_SELFUPDATE_TARGET", "\tdarwin-arm64 "}}));
  EXPECT_EQ(c.selfupdateManifestURL, "https://m");
  EXPECT_EQ(c.selfupdateHMACKey, " secret ");
  EXPECT_EQ(c.selfupdateChannel, "beta");
  EXPECT_EQ(c.selfupdateTarget, "darwin-arm64");
  EXPECT_EQ(configFromEnvironment(envOf({{"VORLANE_AGENT_SELFUPDATE_CHANNEL", " \u3000 "}}))
                .selfupdateChannel,
            "stable");
}

// Only an optional single plus sign followed by decimal digits is accepted, and the value must fit
// in int64 and be above zero. Spaces, units, hex, underscores, zero, negatives and INT64_MAX + 1
// all fall back to 21600 instead of being clamped.
TEST(Config, IntervalParsing) {
  const std::pair<std::string, int64_t> cases[] = {
      {"3600", 3600},   {"+3600", 3600},
      {"1", 1},         {"9223372036854775807", INT64_MAX},
      {"0", 21600},     {"-5", 21600},
      {"60s", 21600},   {" 60", 21600},
      {"60 ", 21600},   {"0x10", 21600},
      {"1_000", 21600}, {"+", 21600},
      {"", 21600},      {"9223372036854775808", 21600},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(configFromEnvironment(envOf({{"VORLANE_AGENT_SELFUPDATE_INTERVAL_S", value}}))
                  .selfupdateIntervalS,
              want)
        << "value=" << value;
  }
}

// With no configured path, the location is the cleaned HOME followed by
// "/vorlane/vorlane-agent/.agent_key", so "/Users//ann/./x/.." becomes "/Users/ann". A relative
// HOME stays relative. A missing or empty HOME falls back to /var/root, and a blank
// VORLANE_NATIVE_KEY_FILE counts as unset.
TEST(Config, KeyFileLocation) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  const Case cases[] = {
      {{{"HOME", "/Users/ann"}}, "/Users/ann/vorlane/vorlane-agent/.agent_key"},
      {{{"HOME", "/Users/ann/"}}, "/Users/ann/vorlane/vorlane-agent/.agent_key"},
      {{{"HOME", "/Users//ann/./x/.."}}, "/Users/ann/vorlane/vorlane-agent/.agent_key"},
      {{{"HOME", "rel"}}, "rel/vorlane/vorlane-agent/.agent_key"},
      {{}, "/var/root/vorlane/vorlane-agent/.agent_key"},
      {{{"HOME", ""}}, "/var/root/vorlane/vorlane-agent/.agent_key"},
      {{{"HOME", "/h"}, {"VORLANE_NATIVE_KEY_FILE", "  "}}, "/h/vorlane/vorlane-agent/.agent_key"},
      // A configured path is used as trimmed, without cleaning.
      {{{"HOME", "/h"}, {"VORLANE_NATIVE_KEY_FILE", " /k//./key \n"}}, "/k//./key"},
      {{{"VORLANE_NATIVE_KEY_FILE", "key"}}, "key"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyFileLocation(envOf(c.vars)), c.want);
  }
}

}  // namespace
}  // namespace vorlane::agent
