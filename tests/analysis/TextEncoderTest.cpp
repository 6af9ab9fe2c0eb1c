// The text encoder on the generated tokenizer and tiny model: the token
// table, lower-casing, the caption template, refused outputs, lazy loading
// and idle release under load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "analysis/Encoders.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

fs::path tokenizerDir() { return test::modelsDir() / "siglip2_tokenizer"; }
fs::path textModel() { return test::modelsDir() / "siglip2_text_q.onnx"; }
fs::path badModel(const std::string& name) { return test::modelsDir() / "bad" / (name + ".onnx"); }

// The tokenizer itself, for the ids a text encodes to.
std::vector<int64_t> rawIds(const std::string& text) {
  // Gives the bare ids without end marker, padding or cut, so tests can compare them with what
  // tokenize() adds.
  sentencepiece::SentencePieceProcessor sp;
  EXPECT_TRUE(sp.Load((tokenizerDir() / "tokenizer.model").native()).ok());
  std::vector<int> ids;
  EXPECT_TRUE(sp.Encode(text, &ids).ok());
  return std::vector<int64_t>(ids.begin(), ids.end());
}

std::string repeated(const std::string& word, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += (i ? " " : "") + word;
  return text;
}

// The fixture model worked out by hand: the mean of the rows
// cos(0.13 (id mod 256) + 0.07 j) over the 64 ids, then L2.
std::vector<float> expectedEmbedding(const std::vector<int64_t>& ids) {
  // Sums in double over all the ids, padding included, because the model averages those rows too.
  // Rows repeat every 256 ids: id 300 uses row 44. The mean is then scaled to length 1.
  std::vector<double> sum(768, 0.0);
  for (int64_t id : ids)
    for (int j = 0; j < 768; ++j) sum[j] += static_cast<float>(std::cos(0.13 * (id % 256) + 0.07 * j));
  for (double& v : sum) v /= ids.size();
  return test::unitLength(sum);
}

TEST(TextEncoder, TokenTableIsAlwaysSixtyFourIds) {
  TextEncoder encoder(textModel(), tokenizerDir());
  std::vector<int64_t> empty(64, 0);
  // Empty text is the end marker 1 followed by 63 zeros of padding.
  empty[0] = 1;
  EXPECT_EQ(encoder.tokenize(""), empty);

  // "kucing" is one piece of the fixture vocabulary.
  ASSERT_EQ(rawIds(repeated("kucing", 200)).size(), 200u);
  // The lengths surround the limit of 63 text ids plus one end marker. 62 leaves one padding zero,
  // 63 fills the table exactly, 64 loses its last id, and 200 keeps the first 63.
  for (int n : {1, 62, 63, 64, 200}) {
    SCOPED_TRACE(n);
    std::vector<int64_t> raw = rawIds(repeated("kucing", n));
    std::vector<int64_t> ids = encoder.tokenize(repeated("kucing", n));
    ASSERT_EQ(ids.size(), 64u);
    size_t kept = std::min<size_t>(raw.size(), 63);
    EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + kept, ids.begin()));
    EXPECT_EQ(ids[kept], 1);
    EXPECT_TRUE(std::all_of(ids.begin() + kept + 1, ids.end(), [](int64_t id) { return id == 0; }));
  }
  // The tokenizer adds no token of its own: no bos in front, one eos only.
  std::vector<int64_t> ids = encoder.tokenize("sebuah foto anjing di pantai");
  std::vector<int64_t> raw = rawIds("sebuah foto anjing di pantai");
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), ids.begin()));
  EXPECT_NE(ids[0], 2);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 1), 1);
  EXPECT_EQ(TextEncoder::maxLength, 64);
}

TEST(TextEncoder, CaseDoesNotMatter) {
  TextEncoder encoder(textModel(), tokenizerDir());
  struct Case {
    const char* upper;
    const char* lower;
  };
  // The accented and Greek letters take more than one byte in UTF-8, so lower-casing only ASCII
  // would fail here.
  for (Case c : {Case{"Kucing DI Pantai", "kucing di pantai"}, Case{"ÉCOLE ÀÔ", "école àô"}, Case{"ΣΟΦΙΑ", "σοφια"}}) {
    SCOPED_TRACE(c.lower);
    EXPECT_EQ(encoder.tokenize(c.upper), encoder.tokenize(c.lower));
    EXPECT_EQ(encoder.embed(c.upper, true), encoder.embed(c.lower, true));
  }
  // Full lower-casing, not byte by byte: "É" encodes as "é".
  EXPECT_EQ(encoder.tokenize("É"), encoder.tokenize("é"));
  // Lower-casing must keep the accent.
  EXPECT_NE(encoder.tokenize("É"), encoder.tokenize("e"));
}

TEST(TextEncoder, EmbedsAsTheModelComputesAndNormalises) {
  TextEncoder encoder(textModel(), tokenizerDir());
  for (const char* text : {"", "kucing", "anjing bermain di pantai pada pagi hari"}) {
    SCOPED_TRACE(text);
    // With false the text is embedded without the caption template, so its ids are those of
    // tokenize(text).
    std::vector<float> e = encoder.embed(text, false);
    EXPECT_NEAR(test::length(e), 1.0, 1e-5);
    EXPECT_LT(test::maxDifference(e, expectedEmbedding(encoder.tokenize(text))), 2e-5f);
  }
}

TEST(TextEncoder, QueryGoesIntoTheTemplateAsText) {
  TextEncoder encoder(textModel(), tokenizerDir());
  EXPECT_EQ(encoder.captionTemplate(), "sebuah foto %@");
  struct Case {
    std::string query;
    std::string filled;
  };
  // The last query contains %@ and printf-style codes. They must come through untouched, so the
  // query is neither used as a format nor searched again for a placeholder.
  for (const Case& c : {Case{"kucing", "sebuah foto kucing"}, Case{"", "sebuah foto "},
                        Case{"100% %@ %s %d %n %1$@", "sebuah foto 100% %@ %s %d %n %1$@"}}) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(encoder.embed(c.query, true), encoder.embed(c.filled, false));
  }
  // The placeholder may stand anywhere, and a new template applies to the next call.
  encoder.setCaptionTemplate("%@ di pantai");
  EXPECT_EQ(encoder.embed("anjing", true), encoder.embed("anjing di pantai", false));
  EXPECT_NE(encoder.embed("anjing", true), encoder.embed("anjing", false));
}

TEST(TextEncoder, LoadsTheModelOnFirstUseAndReleasesItWhenIdle) {
  TextEncoder encoder(textModel(), tokenizerDir());
  // The constructor leaves the model unloaded; the first embed() loads it.
  EXPECT_FALSE(encoder.isLoaded());
  std::vector<float> first = encoder.embed("laut biru", true);
  EXPECT_TRUE(encoder.isLoaded());
  // The model has just been used, so a limit of 3600 keeps it, while 0 releases it at once.
  encoder.releaseIfIdle(3600);
  EXPECT_TRUE(encoder.isLoaded());
  encoder.releaseIfIdle(0);
  EXPECT_FALSE(encoder.isLoaded());
  // Reloading after a release must give exactly the same values, with no tolerance.
  EXPECT_EQ(encoder.embed("laut biru", true), first);
}

TEST(TextEncoder, TokenizerFolderMustLoad) {
  test::TempDir dir;
  test::writeFile(dir / "broken/tokenizer.model", "not a model");
  for (const fs::path& folder : {dir / "missing", dir / "broken"}) {
    // Unlike a missing model, a bad tokenizer fails in the constructor.
    EXPECT_THROW(TextEncoder(textModel(), folder), TokenizerError) << folder;
  }
}

TEST(TextEncoder, RefusesOutputsItCannotUse) {
  struct Case {
    fs::path model;
    std::string message;
  };
  std::vector<Case> cases = {
      {badModel("text_no_embedding"), "unexpected model output: missing embedding"},
      {badModel("text_short"), "unexpected model output: embedding has 500 values, not 768"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.filename().string());
    TextEncoder encoder(c.model, tokenizerDir());
    try {
      encoder.embed("kucing", true);
      // Reached only if embed() accepts the output. An exception of another type passes the catch
      // below and fails the test as well.
      ADD_FAILURE() << "the output was accepted";
    } catch (const EncoderError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // A missing model shows only when embedding, and each call tries again.
  test::TempDir dir;
  TextEncoder encoder(dir / "siglip2_text_q.onnx", tokenizerDir());
  EXPECT_THROW(encoder.embed("kucing", false), ONNXError);
  EXPECT_FALSE(encoder.isLoaded());
  // The same encoder must succeed once the file is there, which shows that the earlier failure was
  // not remembered.
  fs::copy_file(textModel(), dir / "siglip2_text_q.onnx");
  EXPECT_EQ(encoder.embed("kucing", false).size(), 768u);
}

TEST(TextEncoder, ManyThreadsEmbedWhileTheModelIsReleased) {
  TextEncoder encoder(textModel(), tokenizerDir());
  std::vector<std::string> texts = {"kucing hitam", "anjing putih di jalan", "gunung dan langit biru", "bunga"};
  std::vector<std::vector<float>> want;
  // The reference values are computed before any other thread runs, so they do not depend on the
  // releases tested below.
  for (const auto& t : texts) want.push_back(encoder.embed(t, true));

  std::atomic<int> releases{0};
  int failures = test::runConcurrently(
      6, 25,
      [&](int thread, int round) {
        // Threads start on different texts and move on each round: thread 1 in round 2 takes text
        // 3, and thread 3 in round 2 wraps to text 1.
        size_t k = (thread + round) % texts.size();
        return test::maxDifference(encoder.embed(texts[k], true), want[k]) <= 1e-6f;
      },
      test::releasingOften(encoder, releases));
  EXPECT_EQ(failures, 0);
  // Without at least one release during the run, matching results would say nothing about
  // reloading under load.
  EXPECT_GT(releases, 0);
}

}  // namespace
}  // namespace quorvin
