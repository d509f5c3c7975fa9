/*
 * Turns a manifest into one fixed text and judges a manifest against the configured channel,
 * target and key. canonicalManifest orders entries by path bytes and joins each entry's fields
 * with tabs; ManifestDigest and SignManifest both hash that same text, so they agree on what is
 * covered. verifyTrusted runs every field check first and only then recomputes the HMAC and
 * compares it with the stated signature. VerifyTrustedManifest wraps it so that running out of
 * memory becomes a returned failure.
 */
#include "selfupdate/signature.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <new>
#include <vector>

#include "base/text.h"

namespace vorlane::selfupdate {

namespace {

// Returns 0 to 15, or -1 for a non-hex character; either case is accepted, so 'B' and 'b' both
// give 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Both inputs are known to be 64 hex digits here; anything else decodes to nothing.
std::vector<unsigned char> fromHex(std::string_view hex) {
  std::vector<unsigned char> out;
  // An odd length, or any bad digit below, yields an empty vector rather than a partial one; the
  // comparison in verifyTrusted treats empty as unequal.
  if (hex.size() % 2 != 0) return out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    // Two digits make one byte: for "a1", 10 << 4 is 160, OR 1 gives 161 (0xA1).
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return out;
}

bool hasDelimiter(std::string_view s) {
  // Tab, CR and LF separate fields and lines of the canonical text; a field holding one could move
  // text into another field or line, letting two different manifests share one signed text.
  return s.find_first_of("\t\r\n") != std::string_view::npos;
}

// ^[a-z][a-z0-9._-]{0,maxRest}$ over bytes; every allowed character is ASCII, so a byte
// test equals a code-point test.
bool matchesName(std::string_view s, std::size_t maxRest) {
  // The whole name is at most maxRest + 1 bytes, so 32 for a channel and 64 for a target.
  if (s.empty() || s.size() > maxRest + 1) return false;
  if (s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

}  // namespace

bool isValidChannel(std::string_view channel) { return matchesName(channel, 31); }
bool isValidTarget(std::string_view target) { return matchesName(target, 63); }

std::string canonicalManifest(const Manifest& m) {
  std::vector<const ManifestFile*> sorted;
  sorted.reserve(m.Files.size());
  for (const ManifestFile& f : m.Files) sorted.push_back(&f);
  // std::string compares bytes as unsigned values, a proper prefix first.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ManifestFile* a, const ManifestFile* b) { return a->Path < b->Path; });
  std::string out = "vorlane-daemon-update-v1\n";
  out += "version=" + m.Version + "\n";
  out += "channel=" + m.Channel + "\n";
  out += "target=" + m.Target + "\n";
  for (const ManifestFile* f : sorted) {
    out += f->Path;
    out += '\t';
    out += std::to_string(f->Size);
    out += '\t';
    // Lower-casing the hash here means upper- and lower-case hashes of one file give the same
    // canonical text and signature.
    out += text::toLowerAscii(f->SHA256);
    out += '\t';
    out += f->URL;
    out += '\n';
  }
  return out;
}

Outcome<std::string> ManifestDigest(const Manifest& m) { return sha256Hex(canonicalManifest(m)); }

Outcome<std::string> SignManifest(const Manifest& m, std::string_view signingKey) {
  if (signingKey.empty()) return engineError("manifest signing key is not configured");
  return hmacSha256Hex(signingKey, canonicalManifest(m));
}

namespace {

Outcome<void> verifyTrusted(const Manifest& m, std::string_view signingKey,
                            std::string_view expectedChannel, std::string_view expectedTarget) {
  // Validation runs first, so its message takes precedence over every check below.
  if (auto valid = ValidateManifest(&m); !valid) return valid;
  if (hasDelimiter(m.Version)) {
    return engineError("manifest version contains a canonicalization delimiter");
  }
  if (!isValidChannel(m.Channel)) return engineError("manifest missing a valid channel");
  if (m.Channel != expectedChannel) {
    return engineError("manifest channel " + text::quote(m.Channel) +
                       " does not match configured channel " + text::quote(expectedChannel));
  }
  if (!isValidTarget(m.Target)) return engineError("manifest missing a valid machine target");
  if (m.Target != expectedTarget) {
    return engineError("manifest target " + text::quote(m.Target) +
                       " does not match this machine " + text::quote(expectedTarget));
  }
  if (!isSha256Hex(m.Signature)) {
    return engineError("manifest missing a valid HMAC-SHA256 signature");
  }
  for (const ManifestFile& f : m.Files) {
    if (hasDelimiter(f.Path) || hasDelimiter(f.URL)) {
      return engineError("file entry contains a canonicalization delimiter");
    }
    if (!f.SizePresent || f.Size < 0) {
      return engineError("file entry " + text::quote(f.Path) +
                         " missing a non-negative integer size");
    }
  }
  // The key is needed only here, after every field check has passed.
  auto expected = SignManifest(m, signingKey);
  if (!expected) return forward(expected.error());
  std::vector<unsigned char> want = fromHex(*expected);
  // isSha256Hex has already passed, so both sides decode to 32 bytes; the !want.empty() test keeps
  // two empty decodes from comparing equal.
  std::vector<unsigned char> got = fromHex(text::toLowerAscii(m.Signature));
  // Constant time over every byte; a length difference alone decides nothing secret.
  bool equal = want.size() == got.size() && !want.empty() &&
               CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
  if (!equal) return engineError("manifest signature verification failed");
  return {};
}

}  // namespace

Outcome<void> VerifyTrustedManifest(const Manifest& m, std::string_view signingKey,
                                    std::string_view expectedChannel,
                                    std::string_view expectedTarget) {
  // The canonical text is as large as the manifest; running out of memory for it (or for
  // a message) is a failure of this check, never an exception.
  try {
    // The catch covers the canonical text and every message built inside verifyTrusted.
    return verifyTrusted(m, signingKey, expectedChannel, expectedTarget);
  } catch (const std::bad_alloc&) {
    return outOfMemory([] { return std::string("verify manifest: cannot allocate memory"); });
  }
}

}  // namespace vorlane::selfupdate
