// Word reduction of read lines, and words read from rendered pictures.
#include <gtest/gtest.h>

#include "analysis/TextRecognition.h"
#include "platform/ImageDecoder.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

// Both languages are asked for together, so one picture may mix Indonesian and English lines.
const std::vector<std::string> kLanguages = {"id-ID", "en-US"};

// Gives an observation with exactly one candidate; a case that needs more candidates, or none,
// builds on or replaces it.
TextObservation line(std::string text, float confidence) {
  TextObservation o;
  o.candidates.push_back({std::move(text), confidence});
  return o;
}

// Gives distinct words, each followed by a space: manyWords(3) is "w0 w1 w2 ". Expected texts must
// drop the last space, since the reduced text has none at its end.
std::string manyWords(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "w" + std::to_string(i) + " ";
  return s;
}

TEST(TextRecognition, ReducesLinesToDistinctLowerCaseWords) {
  struct Case {
    const char* what;
    std::vector<TextObservation> lines;
    std::string expected;
  };
  TextObservation noCandidate;
  // The second candidate has the higher confidence, 0.95 against 0.9, and is still ignored: the
  // first place in the list decides, not the number.
  TextObservation secondIgnored = line("utama", 0.9f);
  secondIgnored.candidates.push_back({"lain", 0.95f});
  // The same word spelled with "e" plus U+0301 and with the single character U+00E9. They count as
  // one repeated word, and the spelling met first is the one kept.
  const std::string nfd = "cafe\xcc\x81", nfc = "caf\xc3\xa9";
  std::vector<Case> cases = {
      {"confidence 0.4 is dropped", {line("SALE 50%", 0.9f), line("blurry", 0.4f)}, "sale 50"},
      {"punctuation cuts, repeats go", {line("Jalan-Jalan ke Bali, jalan!", 0.8f)}, "jalan ke bali"},
      {"one-character words go, a year stays", {line("a 7 Promo 2024 x", 0.9f)}, "promo 2024"},
      {"lines join with a space", {line("Toko", 0.9f), line("Buku", 0.5f)}, "toko buku"},
      {"only the best candidate counts", {secondIgnored}, "utama"},
      {"a line without candidates", {noCandidate, line("Ok Ya", 0.9f)}, "ok ya"},
      {"nothing confident", {line("kabur", 0.1f)}, ""},
      {"no lines", {}, ""},
      {"symbols separate words", {line("harga:Rp10.000/pcs #diskon", 0.9f)}, "harga rp10 000 pcs diskon"},
      {"letters of any script", {line("ŞEHİR Москва 東京", 0.9f)}, "şehi̇r москва 東京"},
      {"combining marks stay in the character", {line(nfd + " " + nfc + " x" + "\xcc\x81", 0.9f)}, nfd},
      {"60 words at most, in order",
       {line(manyWords(100), 0.9f)},
       [] {
         std::string s = manyWords(60);
         s.pop_back();
         return s;
       }()},
      {"repeats do not use up the 60",
       {line("ya ya ya " + manyWords(59), 0.9f)},
       "ya " +
           [] {
             // "ya" and w0 to w58 make exactly 60 distinct words. If the two extra "ya" counted
             // towards the limit, w57 and w58 would be missing.
             std::string s = manyWords(59);
             s.pop_back();
             return s;
           }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextRecognition::words(c.lines), c.expected) << c.what;
  }
}

class TextRecognitionPicture : public ::testing::Test {
 protected:
  // Each pair holds a line's words and its y position. A picture that fails to decode becomes an
  // empty Image, so the failure shows up in the comparison of texts. Each call overwrites the same
  // picture.png.
  Image render(int width, int height, const std::vector<std::pair<std::string, int>>& lines) {
    std::vector<test::TextLine> text;
    for (const auto& [words, y] : lines) text.push_back({words, 28, 24, y});
    fs::path file = dir_ / "picture.png";
    test::writeText(file, width, height, text);
    return decodeImage(file, 0).value_or(Image());
  }
  // The switch is static and outlives the test object, so it is set back here, which also happens
  // after a failed expectation.
  void TearDown() override { TextRecognition::enabled = true; }
  test::TempDir dir_;
};

// The "7" is absent from the expected text because one-character words are dropped, while "di" and
// "50" have two characters and stay.
TEST_F(TextRecognitionPicture, ReadsWordsOfEnglishAndIndonesianLines) {
  Image image =
      render(512, 384,
             {{"GRAND OPENING SALE 50%", 80}, {"Selamat datang di Yogyakarta!", 180}, {"Jalan Malioboro no. 7", 280}});
  EXPECT_EQ(TextRecognition::text(image, kLanguages),
            "grand opening sale 50 selamat datang di yogyakarta jalan malioboro no");
}

TEST_F(TextRecognitionPicture, EmptyTextWhenNothingToReadOrSwitchedOff) {
  EXPECT_EQ(TextRecognition::text(render(448, 252, {}), kLanguages), "");
  EXPECT_EQ(TextRecognition::text(Image(), kLanguages), "");
  // This picture is first shown to be readable, so the empty results below come from the language
  // list and the switch, not from the picture.
  Image image = render(448, 252, {{"PASAR MALAM", 120}});
  EXPECT_EQ(TextRecognition::text(image, kLanguages), "pasar malam");
  // An engine failure (no supported language) gives the empty text.
  EXPECT_EQ(TextRecognition::text(image, {"fr-FR"}), "");
  TextRecognition::enabled = false;
  EXPECT_EQ(TextRecognition::text(image, kLanguages), "");
}

}  // namespace
}  // namespace quorvin
