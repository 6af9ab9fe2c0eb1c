/*
 * Computes SHA-256 through an OpenSSL digest context held behind h_, which keeps OpenSSL's types
 * out of the header. update() feeds that context, and hex() finishes a copy, since finishing a
 * context ends its use for feeding. A moved-from object has no context left and may only be
 * assigned to or destroyed.
 */
#include "platform/SHA256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace quorvin {

struct SHA256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

SHA256::SHA256() : h_(std::make_unique<Context>()) {
  if (!h_->ctx || EVP_DigestInit_ex(h_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

// Defaulted here, where Context is complete, as deleting it through the unique_ptr requires.
SHA256::~SHA256() = default;
SHA256::SHA256(SHA256&&) noexcept = default;
SHA256& SHA256::operator=(SHA256&&) noexcept = default;

void SHA256::update(const void* data, size_t count) {
  if (count > 0) EVP_DigestUpdate(h_->ctx.get(), data, count);
}

std::string SHA256::hex() const {
  std::unique_ptr<EVP_MD_CTX, Context::Free> copy(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), h_->ctx.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest, &length) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first: 0x2F gives "2f".
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 15]);
  }
  return text;
}

}  // namespace quorvin
