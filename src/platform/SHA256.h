#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace quorvin {

// An incremental SHA-256: bytes are fed in order, hex() gives the digest of
// everything fed so far as 64 lowercase hexadecimal digits.
class IncrementalSHA256 {
 public:
  IncrementalSHA256();
  ~IncrementalSHA256();
  IncrementalSHA256(IncrementalSHA256&&) noexcept;
  IncrementalSHA256& operator=(IncrementalSHA256&&) noexcept;

  void update(const void* data, size_t count);
  // Leaves the running state untouched, so feeding may go on.
  std::string hex() const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace quorvin
