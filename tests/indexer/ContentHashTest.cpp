// The sampled content hash against digests computed independently: OpenSSL's
// one-shot SHA-256 over bytes the test assembles from literal window
// offsets, and the sha256sum tool.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>

#include "indexer/Indexer.h"
#include "platform/ProcessRunner.h"
#include "platform/SHA256.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

std::string randomBytes(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

std::string bigEndian(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (56 - 8 * i));
  return bytes;
}

std::string hexOf(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  char text[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

TEST(ContentHash, MatchesTheSizeAndThreeWindows) {
  test::TempDir dir;
  struct Case {
    int64_t size;
    std::vector<int64_t> windows;  // offsets, written out by hand
  } cases[] = {
      {0, {}},
      {1, {0, 0, 0}},
      {1000, {0, 0, 0}},
      {262144, {0, 0, 0}},
      {262145, {0, 0, 1}},
      {600001, {0, 168928, 337857}},
      {10000000, {0, 4868928, 9737856}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content = randomBytes(static_cast<size_t>(c.size), static_cast<unsigned>(c.size));
    fs::path file = dir / ("f" + std::to_string(c.size));
    test::writeFile(file, content);
    std::string expected = bigEndian(static_cast<uint64_t>(c.size));
    for (int64_t offset : c.windows) expected += content.substr(static_cast<size_t>(offset), 262144);
    std::string hash = Indexer::contentHash(file, c.size);
    EXPECT_EQ(hash, hexOf(expected));
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Size 0 ignores the content: the digest of eight zero bytes.
  test::writeFile(dir / "full", "not empty");
  EXPECT_EQ(Indexer::contentHash(dir / "full", 0), hexOf(std::string(8, '\0')));
}

TEST(ContentHash, AgreesWithSha256sum) {
  test::TempDir dir;
  std::string content = randomBytes(5000000, 7);
  test::writeFile(dir / "video.mov", content);
  // What the hash reads, laid out as one file for the tool.
  test::writeFile(dir / "sampled", bigEndian(5000000) + content.substr(0, 262144) +
                                       content.substr(5000000 / 2 - 131072, 262144) + content.substr(5000000 - 262144));
  auto result = runProcess({"/usr/bin/sha256sum", (dir / "sampled").string()}, std::chrono::seconds(30));
  ASSERT_TRUE(result.succeeded());
  EXPECT_EQ(Indexer::contentHash(dir / "video.mov", 5000000), result.output.substr(0, 64));
}

TEST(ContentHash, PlacesWindowsByTheGivenSize) {
  test::TempDir dir;
  // The file is shorter than the size the caller knows: the windows stay
  // where that size puts them and reads past the end feed nothing.
  std::string content = randomBytes(300000, 3);
  test::writeFile(dir / "short", content);
  std::string expected = bigEndian(600000) + content.substr(0, 262144) + content.substr(168928);
  EXPECT_EQ(Indexer::contentHash(dir / "short", 600000), hexOf(expected));

  // Equal size and equal windows: equal hashes, whatever lies between.
  std::string a = randomBytes(2000000, 5), b = a;
  b[600000] ^= 1;
  test::writeFile(dir / "a", a);
  test::writeFile(dir / "b", b);
  EXPECT_EQ(Indexer::contentHash(dir / "a", 2000000), Indexer::contentHash(dir / "b", 2000000));
  b[1000000] ^= 1;  // inside the middle window
  test::writeFile(dir / "b", b);
  EXPECT_NE(Indexer::contentHash(dir / "a", 2000000), Indexer::contentHash(dir / "b", 2000000));
}

TEST(ContentHash, UnreadableGivesTheEmptyText) {
  test::TempDir dir;
  EXPECT_EQ(Indexer::contentHash(dir / "missing.jpg", 10), "");
  fs::create_directory(dir / "folder.jpg");
  EXPECT_EQ(Indexer::contentHash(dir / "folder.jpg", 10), "");
  // A FIFO with a picture's name neither blocks nor hashes.
  test::mustRun({"/usr/bin/mkfifo", (dir / "pipe.jpg").string()});
  EXPECT_EQ(Indexer::contentHash(dir / "pipe.jpg", 10), "");
}

TEST(ContentHash, IncrementalDigest) {
  SHA256 hash;
  EXPECT_EQ(hash.hex(), hexOf(""));
  hash.update("ab", 2);
  EXPECT_EQ(hash.hex(), hexOf("ab"));
  hash.update("c", 1);  // hex() left the state running
  EXPECT_EQ(hash.hex(), hexOf("abc"));
}

}  // namespace
}  // namespace quorvin
