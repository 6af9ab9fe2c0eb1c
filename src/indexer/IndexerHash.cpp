// The sampled content hash of a file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "indexer/Indexer.h"
#include "platform/Files.h"
#include "platform/SHA256.h"

namespace quorvin {

namespace {

constexpr int64_t kWindow = 262144;

// Reads up to buffer.size() bytes at offset, until full or the end of the
// file; absent on a read error.
std::optional<size_t> readWindow(int fd, int64_t offset, std::vector<unsigned char>& buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = ::pread(fd, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return filled;
}

}  // namespace

std::string Indexer::contentHash(const std::filesystem::path& file, int64_t size) {
  // Non-blocking, so a FIFO that carries a picture's name cannot stall the
  // open, and never through a link.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return "";
  SHA256 hash;
  unsigned char sizeBytes[8];
  auto bits = static_cast<uint64_t>(size);
  for (int i = 0; i < 8; ++i) sizeBytes[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  hash.update(sizeBytes, sizeof sizeBytes);

  const int64_t offsets[3] = {0, size < kWindow ? 0 : size / 2 - kWindow / 2, size <= kWindow ? 0 : size - kWindow};
  std::vector<unsigned char> buffer(kWindow);
  for (int64_t offset : offsets) {
    if (offset >= size) continue;
    auto count = readWindow(fd.get(), offset, buffer);
    if (!count) return "";
    hash.update(buffer.data(), *count);
  }
  return hash.hex();
}

}  // namespace quorvin
