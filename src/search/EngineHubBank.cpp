// The hub bank and its cache file "hubbank.bin": the model file's size and
// the vector length as little-endian 64-bit integers, then the 30 vectors as
// little-endian 32-bit floats.
#include <bit>
#include <cstring>
#include <limits>

#include "analysis/Encoders.h"
#include "platform/Files.h"
#include "search/Engine.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

static_assert(std::endian::native == std::endian::little, "the cache file is read and written in host order");

constexpr size_t kHeaderBytes = 16;
// A larger cache file is computed again (30 vectors of 4096 floats take 480 KB).
constexpr size_t kMaxCacheBytes = 16 * 1024 * 1024;

int64_t readInt64(const std::string& bytes, size_t offset) {
  int64_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

void appendBytes(std::string& out, const void* data, size_t n) { out.append(static_cast<const char*>(data), n); }

// The vectors of a cache file that fits the model size, else absent.
std::optional<SearchIndex::Vectors> cachedBank(const std::optional<std::string>& bytes, int64_t modelSize,
                                               size_t count) {
  if (!bytes || bytes->size() <= kHeaderBytes) return std::nullopt;
  if (readInt64(*bytes, 0) != modelSize) return std::nullopt;
  const int64_t d = readInt64(*bytes, 8);
  if (d <= 0) return std::nullopt;
  // 16 + count × d × 4 must be representable and equal to the length.
  const uint64_t perVector = static_cast<uint64_t>(d);
  const uint64_t limit = std::numeric_limits<uint64_t>::max();
  if (perVector > (limit - kHeaderBytes) / (count * sizeof(float))) return std::nullopt;
  if (bytes->size() != kHeaderBytes + perVector * count * sizeof(float)) return std::nullopt;
  const size_t vectorBytes = static_cast<size_t>(d) * sizeof(float);
  SearchIndex::Vectors bank;
  bank.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    bank.push_back(Catalog::decodeEmbedding(bytes->data() + kHeaderBytes + i * vectorBytes, vectorBytes));
  }
  return bank;
}

}  // namespace

SearchIndex::Vectors Engine::hubBank(TextEncoder& textEncoder, const fs::path& cachePath, const fs::path& modelPath) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(modelPath, ec);
  const int64_t modelSize =
      ec || size > static_cast<uintmax_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(size);
  const auto& prompts = SearchIndex::hubPrompts();
  if (auto bank = cachedBank(readWholeFile(cachePath, kMaxCacheBytes), modelSize, prompts.size())) return *bank;

  SearchIndex::Vectors bank;
  bank.reserve(prompts.size());
  for (const auto& prompt : prompts) bank.push_back(textEncoder.embed(prompt, false));

  std::string out;
  const int64_t d = bank.empty() ? 0 : static_cast<int64_t>(bank.front().size());
  appendBytes(out, &modelSize, sizeof modelSize);
  appendBytes(out, &d, sizeof d);
  for (const auto& vector : bank) {
    const Catalog::Blob blob = Catalog::encodeEmbedding(vector);
    appendBytes(out, blob.data(), blob.size());
  }
  try {
    writeFileAtomically(cachePath, out);
  } catch (const std::exception&) {
    // Computed again at the next start.
  }
  return bank;
}

}  // namespace quorvin
