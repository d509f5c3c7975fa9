/*
 * Tests the manifest's canonical text, its digest, its HMAC-SHA256 signing and the trust check.
 * The canonical text is a fixed header line, then version, channel and target lines, then one
 * tab-separated line per file (path, size, lower-case hash, URL), sorted by path bytes. The digest
 * and signature are taken over that text, so the stored signature and the case of a file hash do
 * not affect either. VerifyTrustedManifest runs its checks in a fixed order and reports only the
 * first failure, which the table test pins down case by case.
 */
#include "selfupdate/signature.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vorlane::selfupdate {
namespace {

// The reference values below were computed outside this code base with Python's hmac and
// hashlib modules over the canonical text written out by hand.
const std::string kKey = "release-key";
// Reference signature of sample() under kKey. The manifest's own Signature field holds it, so the
// unchanged sample verifies.
const std::string kSigWithKey = "89ec180a07855d3323a366f4264c754f23b6261380357f993431da589d375272";
// The same text signed with kKey plus a trailing newline; it differs, so the key is not trimmed
// before use.
const std::string kSigWithKeyAndNewline =
    "241389d9dee0e3fe5440ed6c48c96543dc7e4d956a75b856757e25a834722f43";
// Digest of sample()'s canonical text.
const std::string kDigest = "2ff1ec977ba9441ab2056bc354e09165755bbd3165970baab33feedb991cf0dc";

// Files are listed with bin/agent first, so canonicalization must reorder them. 'R' (0x52) sorts
// before 'b' (0x62) as bytes.
Manifest sample() {
  Manifest m;
  m.Version = "1.4.0";
  m.Channel = "stable";
  m.Target = "macos-arm64";
  m.Signature = kSigWithKey;
  std::string upper;
  // An upper-case hash, which the canonical text must write in lower case.
  for (int i = 0; i < 32; ++i) upper += "AB";
  std::string lower;
  for (int i = 0; i < 32; ++i) lower += "cd";
  m.Files = {{"bin/agent", upper, "file:///srv/updates/agent", 1048576, true},
             {"Resources/native-source.sha256", lower, "file:///srv/updates/native-source.sha256",
              65, true}};
  return m;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Resources/... comes first by byte order, and bin/agent's hash "AB"x32 appears as "ab"x32.
TEST(CanonicalManifest, ExactTextSortedByPathBytes) {
  Manifest m = sample();
  const std::string expected =
      "vorlane-daemon-update-v1\nversion=1.4.0\nchannel=stable\ntarget=macos-arm64\n"
      "Resources/native-source.sha256\t65\t" +
      repeat("cd", 32) +
      "\tfile:///srv/updates/native-source.sha256\n"
      "bin/agent\t1048576\t" +
      repeat("ab", 32) + "\tfile:///srv/updates/agent\n";
  EXPECT_EQ(canonicalManifest(m), expected);
  EXPECT_EQ(*ManifestDigest(m), kDigest);
  EXPECT_EQ(m.Files[0].Path, "bin/agent");  // the manifest itself is not reordered

  // Reversing the file order gives the same canonical text and signature, so sorting is
  // independent of the input order.
  Manifest swapped = m;
  std::swap(swapped.Files[0], swapped.Files[1]);
  EXPECT_EQ(canonicalManifest(swapped), expected);
  EXPECT_EQ(*SignManifest(swapped, kKey), kSigWithKey);
}

// b differs from a only in its signature (all zeros) and in the case of one hash. Neither changes
// the digest, but a version change does.
TEST(CanonicalManifest, DigestIgnoresSignatureAndHashCase) {
  Manifest a = sample();
  Manifest b = sample();
  b.Signature = std::string(64, '0');
  b.Files[1].SHA256 = repeat("CD", 32);
  EXPECT_EQ(*ManifestDigest(a), *ManifestDigest(b));
  b.Version = "1.4.1";
  EXPECT_NE(*ManifestDigest(a), *ManifestDigest(b));
}

// Byte order puts "a" before "a/b" (a prefix sorts first) and "bin-a" before "bin/a" ('-' is 0x2D,
// '/' is 0x2F). Sizes are written as signed decimals, including -3 and the int64 maximum. An entry
// with SizePresent false still gets a line.
TEST(CanonicalManifest, ByteOrderOfPathsAndSizes) {
  Manifest m = sample();
  m.Files = {{"bin/a", std::string(64, 'a'), "u", 0, true},
             {"bin-a", std::string(64, 'a'), "u", 0, false},
             {"a/b", std::string(64, 'a'), "u", -3, true},
             {"a", std::string(64, 'a'), "u", 9223372036854775807, true}};
  EXPECT_EQ(canonicalManifest(m),
            "vorlane-daemon-update-v1\nversion=1.4.0\nchannel=stable\ntarget=macos-arm64\n"
            "a\t9223372036854775807\t" +
                std::string(64, 'a') + "\tu\n" + "a/b\t-3\t" + std::string(64, 'a') + "\tu\n" +
                "bin-a\t0\t" + std::string(64, 'a') + "\tu\n" + "bin/a\t0\t" +
                std::string(64, 'a') + "\tu\n");
}

// An empty key yields an error and no signature. A 200-byte key still signs repeatably and
// differently from kKey.
TEST(SignManifest, KeyUsedAsGivenAndEmptyRefused) {
  EXPECT_EQ(*SignManifest(sample(), kKey), kSigWithKey);
  EXPECT_EQ(*SignManifest(sample(), kKey + "\n"), kSigWithKeyAndNewline);
  auto empty = SignManifest(sample(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "manifest signing key is not configured");
  // Longer than the HMAC block: hashed first, as the standard says; still deterministic.
  std::string longKey(200, 'k');
  EXPECT_EQ(*SignManifest(sample(), longKey), *SignManifest(sample(), longKey));
  EXPECT_NE(*SignManifest(sample(), longKey), kSigWithKey);
}

// One row of the trust table. Omitted fields default to the sample's key, channel and target, so a
// row lists only what it changes.
struct TrustCase {
  const char* name;
  std::function<void(Manifest&)> change;
  std::string key = kKey;
  std::string channel = "stable";
  std::string target = "macos-arm64";
  std::string message;  // empty: trusted
};

// The rows show the check order: version, channel pattern, channel match, target pattern, target
// match, signature format, file entries in manifest order, key presence, and finally signature
// comparison.
TEST(VerifyTrustedManifest, StepsInOrderWithTheirMessages) {
  const std::string badSig = std::string(64, '0');
  const std::vector<TrustCase> cases = {
      {"trusted", [](Manifest&) {}},
      {"upper-case signature",
       [](Manifest& m) {
         // An upper-cased signature still verifies, so the hex comparison ignores case.
         for (char& c : m.Signature) c = static_cast<char>(std::toupper(c));
       }},
      {"key with newline as configured", [&](Manifest& m) { m.Signature = kSigWithKeyAndNewline; },
       kKey + "\n"},
      {"key with newline differs", [](Manifest&) {}, kKey + "\n", "stable", "macos-arm64",
       "manifest signature verification failed"},
      {"validation first",
       [](Manifest& m) {
         // Key, version and channel are all bad at once; the version message wins.
         m.Version = "";
         m.Channel = "X";
       },
       "", "stable", "macos-arm64", "manifest missing a string 'version'"},
      {"version tab", [](Manifest& m) { m.Version = "1\t2"; }, kKey, "stable", "macos-arm64",
       "manifest version contains a canonicalization delimiter"},
      {"version newline", [](Manifest& m) { m.Version = "1\n"; }, kKey, "stable", "macos-arm64",
       "manifest version contains a canonicalization delimiter"},
      {"version with a space reaches the signature", [](Manifest& m) { m.Version = "1 4"; }, kKey,
       "stable", "macos-arm64", "manifest signature verification failed"},
      {"channel upper first", [](Manifest& m) { m.Channel = "Stable"; }, kKey, "Stable",
       "macos-arm64", "manifest missing a valid channel"},
      {"channel 33", [](Manifest& m) { m.Channel = "a" + std::string(32, 'b'); }, kKey,
       "a" + std::string(32, 'b'), "macos-arm64", "manifest missing a valid channel"},
      {"channel trailing space", [](Manifest& m) { m.Channel = "stable "; }, kKey, "stable ",
       "macos-arm64", "manifest missing a valid channel"},
      {"version delimiter before channel",
       [](Manifest& m) {
         // '\r' counts as a delimiter, and the version is checked before the empty channel.
         m.Version = "1\r";
         m.Channel = "";
       },
       kKey, "stable", "macos-arm64", "manifest version contains a canonicalization delimiter"},
      {"channel mismatch needs no signature", [](Manifest& m) { m.Signature = "junk"; }, "", "beta",
       "macos-arm64", "manifest channel \"stable\" does not match configured channel \"beta\""},
      {"target invalid", [](Manifest& m) { m.Target = "macos_arm64!"; }, kKey, "stable",
       "macos_arm64!", "manifest missing a valid machine target"},
      {"target 65", [](Manifest& m) { m.Target = std::string(65, 't'); }, kKey, "stable",
       std::string(65, 't'), "manifest missing a valid machine target"},
      {"empty expected target", [](Manifest& m) { m.Signature = ""; }, "", "stable", "",
       "manifest target \"macos-arm64\" does not match this machine \"\""},
      {"signature 63", [](Manifest& m) { m.Signature.pop_back(); }, "", "stable", "macos-arm64",
       "manifest missing a valid HMAC-SHA256 signature"},
      {"signature 65", [](Manifest& m) { m.Signature += "0"; }, "", "stable", "macos-arm64",
       "manifest missing a valid HMAC-SHA256 signature"},
      {"path tab passes validation, not here", [](Manifest& m) { m.Files[0].Path = "bin/a\tb"; },
       "", "stable", "macos-arm64", "file entry contains a canonicalization delimiter"},
      {"url newline", [](Manifest& m) { m.Files[1].URL = "file:///x\n"; }, "", "stable",
       "macos-arm64", "file entry contains a canonicalization delimiter"},
      {"size missing", [](Manifest& m) { m.Files[1].SizePresent = false; }, "", "stable",
       "macos-arm64",
       "file entry \"Resources/native-source.sha256\" missing a non-negative integer size"},
      {"size negative", [](Manifest& m) { m.Files[0].Size = -1; }, "", "stable", "macos-arm64",
       "file entry \"bin/agent\" missing a non-negative integer size"},
      {"entries in manifest order",
       [](Manifest& m) {
         // Entry 0's missing size is reported before entry 1's tab. Entries are checked one at a
         // time in manifest order, not in sorted order, where Resources/... would come first.
         m.Files[0].SizePresent = false;
         m.Files[1].Path = "R\tx";
       },
       "", "stable", "macos-arm64", "file entry \"bin/agent\" missing a non-negative integer size"},
      {"empty key after all else", [](Manifest&) {}, "", "stable", "macos-arm64",
       "manifest signing key is not configured"},
      {"empty key but bad channel", [](Manifest& m) { m.Channel = "?"; }, "", "stable",
       "macos-arm64", "manifest missing a valid channel"},
      {"wrong signature", [&](Manifest& m) { m.Signature = badSig; }, kKey, "stable", "macos-arm64",
       "manifest signature verification failed"},
      {"last byte differs", [](Manifest& m) { m.Signature.back() = '3'; }, kKey, "stable",
       "macos-arm64", "manifest signature verification failed"},
      {"zero size accepted but signed differently", [](Manifest& m) { m.Files[0].Size = 0; }, kKey,
       "stable", "macos-arm64", "manifest signature verification failed"},
  };
  // Each row starts from a fresh sample, so no row's change leaks into the next.
  for (const TrustCase& c : cases) {
    Manifest m = sample();
    c.change(m);
    auto result = VerifyTrustedManifest(m, c.key, c.channel, c.target);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.name;
      // Every trust failure must be an engine error.
      EXPECT_TRUE(result.error().isEngine()) << c.name;
      EXPECT_EQ(result.error().message, c.message) << c.name;
      // The expected signature is never disclosed.
      if (!c.key.empty()) {
        // The message must not contain the signature computed for the changed manifest. This is
        // skipped when the key is empty, since signing would fail.
        EXPECT_EQ(result.error().message.find(*SignManifest(m, c.key)), std::string::npos);
      }
    }
  }
}

// Channels accept 1 to 32 characters, allow '.', '_', '-' and digits after the first character,
// and reject a leading digit, a newline and non-ASCII letters. Targets allow up to 64 characters.
TEST(VerifyTrustedManifest, ChannelAndTargetPatternsAtTheirEdges) {
  EXPECT_TRUE(isValidChannel("a"));
  EXPECT_TRUE(isValidChannel("a" + std::string(31, '9')));
  EXPECT_FALSE(isValidChannel("a" + std::string(32, '9')));
  EXPECT_TRUE(isValidChannel("b.e_t-a0"));
  EXPECT_FALSE(isValidChannel(""));
  EXPECT_FALSE(isValidChannel("1beta"));
  EXPECT_FALSE(isValidChannel("beta\n"));
  EXPECT_FALSE(isValidChannel("bétà"));
  EXPECT_TRUE(isValidTarget("m" + std::string(63, 'x')));
  EXPECT_FALSE(isValidTarget("m" + std::string(64, 'x')));
}

// A zero size and a version with spaces are valid once signed. The size is written as "0" in the
// canonical text.
TEST(VerifyTrustedManifest, ZeroSizeAndSpacedVersionVerifyWhenSigned) {
  Manifest m = sample();
  m.Files[0].Size = 0;
  m.Version = " 1.4 beta ";
  m.Signature = *SignManifest(m, kKey);
  EXPECT_TRUE(VerifyTrustedManifest(m, kKey, "stable", "macos-arm64"));
  EXPECT_NE(canonicalManifest(m).find("bin/agent\t0\t"), std::string::npos);
}

}  // namespace
}  // namespace vorlane::selfupdate
