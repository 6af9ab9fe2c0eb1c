// The hub bank and its cache file "hubbank.bin", with the generated text
// model and one that cannot embed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "analysis/Encoders.h"
#include "search/Engine.h"
#include "support/EngineFixture.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

using test::hubBankFile;

// Joins the raw float bytes of the vectors in order. Comparing bytes tells -0.0 from 0.0 and lets
// a NaN equal itself, which comparing floats would not.
std::string flat(const SearchIndex::Vectors& bank) {
  std::string bytes;
  for (const auto& v : bank) bytes.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
  return bytes;
}

class HubBank : public ::testing::Test {
 protected:
  // Declared before the encoders and the cache path that are built from them, as members are
  // initialized in declaration order; the same goes for dir and cache.
  fs::path goodModel = test::modelsDir() / "siglip2_text_q.onnx";
  fs::path brokenModel = test::modelsDir() / "bad/text_no_embedding.onnx";
  TextEncoder good{goodModel, test::modelsDir() / "siglip2_tokenizer"};
  TextEncoder broken{brokenModel, test::modelsDir() / "siglip2_tokenizer"};
  test::TempDir dir;
  fs::path cache = dir / "hubbank.bin";

  // Embeds the prompts afresh with the flag false, so a bank read from a file can be checked
  // against values that never went through one.
  SearchIndex::Vectors expected() {
    SearchIndex::Vectors bank;
    for (const auto& prompt : SearchIndex::hubPrompts()) bank.push_back(good.embed(prompt, false));
    return bank;
  }
  int64_t goodSize() const { return static_cast<int64_t>(fs::file_size(goodModel)); }
};

TEST_F(HubBank, EmbedsThePromptsAsWrittenAndStoresThem) {
  auto bank = Engine::hubBank(good, cache, goodModel);
  ASSERT_EQ(bank.size(), 30u);
  EXPECT_EQ(bank, expected());
  // Without the caption template: "sebuah foto" alone, not wrapped again.
  EXPECT_NE(bank[0], good.embed("sebuah foto", true));

  std::string file = test::readFile(cache);
  // 16 header bytes plus 30 vectors of 768 floats of 4 bytes: 16 + 92,160 = 92,176.
  ASSERT_EQ(file.size(), 92'176u);
  // With no vectors, hubBankFile gives just the header, and the bank's own bytes must follow it
  // unchanged.
  EXPECT_EQ(file, hubBankFile(goodSize(), 768, {}) + flat(bank));
}

TEST_F(HubBank, AFittingFileIsReturnedBitForBitWithoutTheEncoder) {
  // d = 2, values whose bits a conversion would change.
  std::vector<float> floats(60);
  for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i) * 0.37f - 5.0f;
  floats[0] = -0.0f;
  floats[1] = std::numeric_limits<float>::denorm_min();
  floats[2] = std::numeric_limits<float>::quiet_NaN();
  // The header carries the broken model's real size and d = 2, and the 60 floats make exactly 30
  // vectors, so the file fits.
  const std::string file = hubBankFile(static_cast<int64_t>(fs::file_size(brokenModel)), 2, floats);
  test::writeFile(cache, file);

  // The broken model would throw if it were asked.
  auto bank = Engine::hubBank(broken, cache, brokenModel);
  ASSERT_EQ(bank.size(), 30u);
  for (const auto& v : bank) EXPECT_EQ(v.size(), 2u);
  // Skips the 16-byte header. The NaN set above rules out comparing the vectors as floats.
  EXPECT_EQ(flat(bank), file.substr(16));
  EXPECT_EQ(test::readFile(cache), file);
}

TEST_F(HubBank, AFileThatDoesNotFitIsComputedAgainAndReplaced) {
  const int64_t size = goodSize();
  // A constant 0.5 differs from real embeddings, so a file wrongly accepted would show up in the
  // returned bank.
  const std::vector<float> vectors(30 * 768, 0.5f);
  const std::string valid = hubBankFile(size, 768, vectors);
  struct Case {
    const char* name;
    std::string file;
  };
  // Each entry breaks one condition of a fitting file. For example, d = 767 calls for 16 + 30 *
  // 767 * 4 = 92,056 bytes while the file has 92,176, and 2^60 * 120 bytes no longer fits in 64
  // bits.
  const Case cases[] = {
      {"empty", ""},
      {"header only", valid.substr(0, 16)},
      {"model size one byte more", hubBankFile(size + 1, 768, vectors)},
      {"model size one byte less", hubBankFile(size - 1, 768, vectors)},
      {"d of 0", hubBankFile(size, 0, vectors)},
      {"negative d", hubBankFile(size, -768, vectors)},
      {"one byte longer", valid + "x"},
      {"one byte shorter", valid.substr(0, valid.size() - 1)},
      {"d whose file length overflows", hubBankFile(size, std::numeric_limits<int64_t>::max(), vectors)},
      {"d whose file length wraps around", hubBankFile(size, int64_t{1} << 60, vectors)},
      {"d that does not match the length", hubBankFile(size, 767, vectors)},
  };
  const SearchIndex::Vectors computed = expected();
  for (const auto& c : cases) {
    test::writeFile(cache, c.file);
    EXPECT_EQ(Engine::hubBank(good, cache, goodModel), computed) << c.name;
    EXPECT_EQ(test::readFile(cache), hubBankFile(size, 768, {}) + flat(computed)) << c.name;
  }
}

// The header then holds 0 as the model size, and a later call with the same absent path matches
// it. The second call passes the broken encoder, which would throw if the file were not used.
TEST_F(HubBank, AModelFileWithoutASizeCountsAsSizeZero) {
  const fs::path absent = dir / "absent.onnx";
  auto bank = Engine::hubBank(good, cache, absent);
  EXPECT_EQ(test::readFile(cache).substr(0, 16), hubBankFile(0, 768, {}));
  // Read back for the same model location, this time without embedding.
  EXPECT_EQ(Engine::hubBank(broken, cache, absent), bank);
}

TEST_F(HubBank, AnEmbeddingFailureIsThrownAndWritesNothing) {
  EXPECT_THROW(Engine::hubBank(broken, cache, brokenModel), EncoderError);
  EXPECT_FALSE(fs::exists(cache));

  // Its shape is right but its model size of 1 is not the broken model's, so embedding is tried
  // and fails. The old file must survive that byte for byte.
  const std::string stale = hubBankFile(1, 768, std::vector<float>(30 * 768, 0.25f));
  test::writeFile(cache, stale);
  EXPECT_THROW(Engine::hubBank(broken, cache, brokenModel), EncoderError);
  EXPECT_EQ(test::readFile(cache), stale);
}

TEST_F(HubBank, AFileThatCannotBeWrittenOnlyCostsTheNextStartAnotherComputation) {
  // The parent folder does not exist and is not created by the call, so the write fails while the
  // computed bank is still returned.
  const fs::path unwritable = dir / "no-such-folder" / "hubbank.bin";
  EXPECT_EQ(Engine::hubBank(good, unwritable, goodModel), expected());
  EXPECT_FALSE(fs::exists(unwritable));
}

}  // namespace
}  // namespace quorvin
