// The canonical signed manifest text, the manifest digest, and trust verification.
//
// Canonical text (every line ended by "\n"):
//   vorlane-daemon-update-v1
//   version=<Version>
//   channel=<Channel>
//   target=<Target>
//   <Path>\t<Size>\t<lower-case SHA256>\t<URL>     one line per entry, sorted by Path bytes
// The signature is HMAC-SHA256 of that text keyed with the signing key's raw bytes (no
// trimming, no decoding); the digest is its SHA-256. Both are lower-case hex.
//
// Failures of the checks are engine errors; a failure of the crypto library itself (running
// out of memory included) is passed up as crypto.h words it, never as a signature that
// differs. Signatures are compared in constant time and never appear in a message. Pure
// functions; any thread, once crypto.h's setUpCrypto() has run.
#pragma once

#include <string>
#include <string_view>

#include "selfupdate/crypto.h"
#include "selfupdate/error.h"
#include "selfupdate/manifest.h"

namespace vorlane::selfupdate {

[[nodiscard]] std::string canonicalManifest(const Manifest& m);
// SHA-256 of the canonical text, 64 lower-case hex digits; covers everything but Signature.
// Fails only as the crypto library does (crypto.h).
[[nodiscard]] Outcome<std::string> ManifestDigest(const Manifest& m);
// Lower-case hex HMAC-SHA256; "manifest signing key is not configured" for an empty key,
// else a failure only as the crypto library does (crypto.h).
[[nodiscard]] Outcome<std::string> SignManifest(const Manifest& m, std::string_view signingKey);

// The first failing step, in this order:
//   ValidateManifest's message;
//   "manifest version contains a canonicalization delimiter" (tab, CR or LF in Version);
//   "manifest missing a valid channel" (not ^[a-z][a-z0-9._-]{0,31}$);
//   "manifest channel %q does not match configured channel %q";
//   "manifest missing a valid machine target" (not ^[a-z][a-z0-9._-]{0,63}$);
//   "manifest target %q does not match this machine %q";
//   "manifest missing a valid HMAC-SHA256 signature" (not 64 hex digits);
//   per entry in manifest order: "file entry contains a canonicalization delimiter",
//     "file entry %q missing a non-negative integer size";
//   "manifest signing key is not configured";
//   "manifest signature verification failed".
// So channel, target and size checks need no valid signature or key. Running out of memory
// fails with "verify manifest: cannot allocate memory", or with the crypto library's
// "HMAC-SHA256: out of memory" (both isOutOfMemory()); another fault of the crypto library
// with its passed-up failure; nothing throws.
[[nodiscard]] Outcome<void> VerifyTrustedManifest(const Manifest& m, std::string_view signingKey,
                                                  std::string_view expectedChannel,
                                                  std::string_view expectedTarget);

[[nodiscard]] bool isValidChannel(std::string_view channel);
[[nodiscard]] bool isValidTarget(std::string_view target);

}  // namespace vorlane::selfupdate
