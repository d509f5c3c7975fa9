#include "selfupdate/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "selfupdate/library_memory.h"

namespace vorlane::selfupdate {

namespace {

// Fetched once and never freed: every thread may be using them until the process ends.
std::atomic<EVP_MD*> sha256Impl{nullptr};
std::atomic<EVP_MAC*> hmacImpl{nullptr};

constexpr char kHexDigits[] = "0123456789abcdef";

Outcome<std::string> toHex(const unsigned char* data, std::size_t size) noexcept {
  try {
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
      out.push_back(kHexDigits[data[i] >> 4]);
      out.push_back(kHexDigits[data[i] & 0x0f]);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

void* cryptoMalloc(std::size_t size, const char*, int) { return libraryMalloc(size); }
void* cryptoRealloc(void* p, std::size_t size, const char*, int) { return libraryRealloc(p, size); }
void cryptoFree(void* p, const char*, int) { libraryFree(p); }

// One call into libcrypto on this thread, from its start: its failure is memory running out
// when an allocation failed meanwhile, or when the library's error queue says so (all it
// can go by when the allocations are not watched); otherwise it is the library's first
// reason. The queue is emptied either way: a stale entry would be read by the next call on
// this thread, libcurl's TLS included.
class CryptoCall {
 public:
  std::unexpected<Failure> failed(std::string_view what) const noexcept {
    unsigned long first = 0;
    bool memory = failedLibraryAllocations() != before_;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
      if (first == 0) first = e;
      if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) memory = true;
    }
    if (memory) return outOfMemory([&] { return std::string(what) + ": out of memory"; });
    std::array<char, 256> reason{};
    const char* text = "failed without a reason";
    if (first != 0) {
      ERR_error_string_n(first, reason.data(), reason.size());
      text = reason.data();
    }
    try {
      return passedError(std::string(what) + ": " + text);
    } catch (const std::bad_alloc&) {
      return outOfMemory();
    }
  }

 private:
  std::uint64_t before_ = failedLibraryAllocations();
};

std::unexpected<Failure> notSetUp(std::string_view what) noexcept {
  try {
    return passedError(std::string(what) + ": the crypto library is not set up");
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

using MacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

Outcome<std::string> hmacWith(EVP_MAC* mac, std::string_view key, std::string_view data) {
  const CryptoCall call;
  MacContext ctx(EVP_MAC_CTX_new(mac), EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  std::size_t size = 0;
  if (!ctx ||
      EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(ctx.get(), out.data(), &size, out.size()) != 1) {
    return call.failed("HMAC-SHA256");
  }
  return toHex(out.data(), size);
}

Outcome<std::string> digestWith(EVP_MD* md, std::string_view data) {
  const CryptoCall call;
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) {
    return call.failed("sha256");
  }
  return toHex(out.data(), size);
}

}  // namespace

bool watchCryptoAllocations() {
  return CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
}

Outcome<void> setUpCrypto() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (hmacImpl.load() != nullptr) return {};
  {
    // The library's default context first, checked: a fetch does not check it, and one made
    // after the context's set-up failed uses locks that were never made.
    const CryptoCall call;
    if (OSSL_LIB_CTX_get0_global_default() == nullptr) return call.failed("crypto library");
  }
  EVP_MD* md = sha256Impl.load();
  if (md == nullptr) {
    const CryptoCall call;
    md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) return call.failed("sha256");
    sha256Impl.store(md);
  }
  const CryptoCall call;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return call.failed("HMAC-SHA256");
  // Used once here, so that whatever the library still builds on first use (the digest
  // HMAC looks up by name, per-thread state) exists before the first request.
  Outcome<std::string> tried = digestWith(md, "vorlane");
  if (tried) tried = hmacWith(mac, "vorlane", "vorlane");
  if (!tried) {
    EVP_MAC_free(mac);
    return forward(tried.error());
  }
  hmacImpl.store(mac);
  return {};
}

Outcome<std::string> sha256Hex(std::string_view data) {
  EVP_MD* md = sha256Impl.load();
  if (md == nullptr) return notSetUp("sha256");
  return digestWith(md, data);
}

Outcome<std::string> hmacSha256Hex(std::string_view key, std::string_view data) {
  EVP_MAC* mac = hmacImpl.load();
  if (mac == nullptr) return notSetUp("HMAC-SHA256");
  return hmacWith(mac, key, data);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

Outcome<void> Sha256Stream::begin() {
  EVP_MD* md = sha256Impl.load();
  if (md == nullptr) return notSetUp("sha256");
  const CryptoCall call;
  if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
    return call.failed("sha256: cannot initialise digest");
  }
  return {};
}

Outcome<void> Sha256Stream::add(const void* data, std::size_t size) {
  const CryptoCall call;
  if (EVP_DigestUpdate(ctx_, data, size) != 1) return call.failed("sha256");
  return {};
}

Outcome<std::string> Sha256Stream::finish() {
  const CryptoCall call;
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &size) != 1) return call.failed("sha256");
  return toHex(out.data(), size);
}

}  // namespace vorlane::selfupdate
