// libcrypto's functions for the SHA-256 digests and the random bytes.

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "deferred/library.hpp"

namespace {
// libcrypto is opened only when one of the functions below is first called, for example by the
// first SHA-256 digest or the first request for random bytes.
constinit korvel_openclaw_runtime::deferred::Library libcrypto{KORVEL_LIBCRYPTO_SONAME};
}  // namespace

// Shorthand that binds each definition below to libcrypto.
#define KORVEL_CRYPTO(result, name, params, args) KORVEL_DEFERRED_FUNCTION(libcrypto, result, name, params, args)

// Each forwarder's parameter list must match the OpenSSL headers included above, because the macro
// takes the real function's type from their declaration through decltype.
KORVEL_CRYPTO(const EVP_MD*, EVP_sha256, (void), ())
KORVEL_CRYPTO(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
KORVEL_CRYPTO(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
KORVEL_CRYPTO(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* engine), (ctx, type, engine))
KORVEL_CRYPTO(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* data, size_t size), (ctx, data, size))
KORVEL_CRYPTO(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* digest, unsigned int* size),
              (ctx, digest, size))
KORVEL_CRYPTO(int, EVP_Digest,
              (const void* data, size_t count, unsigned char* digest, unsigned int* size, const EVP_MD* type,
               ENGINE* engine),
              (data, count, digest, size, type, engine))
KORVEL_CRYPTO(unsigned char*, SHA256, (const unsigned char* data, size_t size, unsigned char* digest),
              (data, size, digest))
KORVEL_CRYPTO(int, RAND_bytes, (unsigned char* buffer, int size), (buffer, size))
