// SHA-256 and HMAC-SHA256 for the update engine, over implementations fetched from
// libcrypto once for the process.
//
// The first fetch of an algorithm builds libcrypto's method store; an allocation failure
// inside that is one the library does not recover from (a later call may crash, or fail for
// good). So setUpCrypto() fetches both algorithms and runs each once at start, before any
// request or thread, and the process keeps them: a failure there ends the start, and every
// later call only uses what exists.
//
// Failures: a libcrypto call that fails for lack of memory is passed up as running out of
// memory ("<what>: out of memory", ENOMEM, isOutOfMemory()); any other failure as the
// passed-up "<what>: <the library's reason>". The library's own reasons do not always show
// that memory ran out (a failed allocation deep inside may come back as an invalid
// argument), so the engine watches libcrypto's allocations: see watchCryptoAllocations(). Never a
// digest or signature that merely differs. Before setUpCrypto() has succeeded every call fails with
// "<what>: the crypto library is not set up". No exception leaves these calls; any thread.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "selfupdate/error.h"

namespace vorlane::selfupdate {

// Has libcrypto allocate through the engine (library_memory.h), so that a crypto call
// during which an allocation failed is known to have run out of memory, whatever the
// library reports. libcrypto takes allocators only before its first allocation, so this is
// the first thing main does; false when that is too late (failures are then judged by the
// library's error queue alone, which may miss memory running out).
[[nodiscard]] bool watchCryptoAllocations();

// Fetches and tries out SHA-256 and HMAC; a second call after success does nothing. Main
// thread, at start.
[[nodiscard]] Outcome<void> setUpCrypto();

// Lower-case hex SHA-256 of `data`.
[[nodiscard]] Outcome<std::string> sha256Hex(std::string_view data);
// Lower-case hex HMAC-SHA256 of `data` keyed with the raw bytes of `key` (not empty).
[[nodiscard]] Outcome<std::string> hmacSha256Hex(std::string_view key, std::string_view data);

// A SHA-256 over data given piece by piece (a file streamed through a buffer).
class Sha256Stream {
 public:
  Sha256Stream() = default;
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  [[nodiscard]] Outcome<void> begin();
  [[nodiscard]] Outcome<void> add(const void* data, std::size_t size);
  // The lower-case hex digest of everything added; ends the stream.
  [[nodiscard]] Outcome<std::string> finish();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

}  // namespace vorlane::selfupdate
