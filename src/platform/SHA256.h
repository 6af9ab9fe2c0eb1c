#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace quorvin {

// An incremental SHA-256: bytes are fed in order, hex() gives the digest of
// everything fed so far as 64 lowercase hexadecimal digits.
class SHA256 {
 public:
  SHA256();
  ~SHA256();
  SHA256(SHA256&&) noexcept;
  SHA256& operator=(SHA256&&) noexcept;

  void update(const void* data, size_t count);
  // Leaves the running state untouched, so feeding may go on.
  std::string hex() const;

 private:
  struct Context;
  std::unique_ptr<Context> h_;
};

}  // namespace quorvin
