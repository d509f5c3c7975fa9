/*
 * Sets up libcrypto, then libcurl, and stops at the first failure, whose kind and code are kept
 * and whose message gets the prefix.
 */
#include "selfupdate/libraries.h"

#include <new>
#include <string>

#include "selfupdate/crypto.h"
#include "selfupdate/http_get.h"

namespace vorlane::selfupdate {

namespace {

std::unexpected<Failure> setUpFailed(const Failure& cause) noexcept {
  try {
    return std::unexpected<Failure>(
        Failure{cause.kind, "cannot set up the update engine: " + cause.message, cause.code});
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

}  // namespace

Outcome<void> SetUpLibraries() {
  if (auto crypto = setUpCrypto(); !crypto) return setUpFailed(crypto.error());
  if (auto http = setUpHTTPClient(); !http) return setUpFailed(http.error());
  return {};
}

}  // namespace vorlane::selfupdate
