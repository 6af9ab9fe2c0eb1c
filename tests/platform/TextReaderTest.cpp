// The text engine layer on pictures rendered by ImageMagick with the DejaVu fonts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/ImageDecoder.h"
#include "platform/TextReader.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::vector<std::string> kLanguages = {"id-ID", "en-US"};

struct Line {
  std::string text;
  int pointSize;
  int y;  // baseline
};

// Black text on white, DejaVu Sans, one line per entry.
Image render(const test::TempDir& dir, int width, int height, const std::vector<Line>& lines) {
  // The left margin is a twentieth of the width, so text in a 4000 px picture starts at x = 200.
  std::vector<test::TextLine> text;
  for (const Line& line : lines) text.push_back({line.text, line.pointSize, width / 20, line.y});
  fs::path file = dir / "text.png";
  test::writeText(file, width, height, text);
  auto image = decodeImage(file, 0);
  if (!image) ADD_FAILURE() << "cannot decode " << file;
  // ADD_FAILURE records the failure but does not return, so a blank picture of the requested size
  // lets the caller run on without an empty optional.
  return image.value_or(Image(width, height));
}

// Joins every candidate of every line, not just the best one, each ended by a newline. An exact
// comparison with the result therefore also fixes the number of candidates. The check for empty
// candidates lives here.
std::string textOf(const std::vector<TextObservation>& lines) {
  std::string all;
  for (const auto& line : lines) {
    EXPECT_FALSE(line.candidates.empty());
    for (const auto& c : line.candidates) all += c.text + "\n";
  }
  return all;
}

TEST(TextReader, EngineLanguagesFromTags) {
  struct Case {
    std::vector<std::string> tags;
    std::string expected;
  };
  // The order of the tags is kept, and region, letter case and separator do not matter: "en",
  // "en-GB" and "EN_us" collapse into one "eng". A tag without a supported language is skipped, so
  // "fr-FR" before "id" leaves "ind", and nothing usable gives an empty string.
  for (const Case& c : std::vector<Case>{{{"id-ID", "en-US"}, "ind+eng"},
                                         {{"en-US", "id-ID"}, "eng+ind"},
                                         {{"en", "en-GB", "EN_us"}, "eng"},
                                         {{"fr-FR", "id"}, "ind"},
                                         {{"fr-FR"}, ""},
                                         {{}, ""}}) {
    EXPECT_EQ(TextReader::engineLanguages(c.tags), c.expected) << ::testing::PrintToString(c.tags);
  }
}

TEST(TextReader, ReadsEnglishAndIndonesianLinesInOrder) {
  test::TempDir dir;
  Image image =
      render(dir, 512, 384,
             {{"SALE 50% TODAY", 30, 80}, {"Selamat datang di Jakarta", 26, 180}, {"Jalan Malioboro", 26, 280}});
  auto lines = TextReader::read(image, kLanguages, 0.02);
  // Must stop the test on a mismatch, since the checks below index three lines; the text read is
  // printed to show what went wrong.
  ASSERT_EQ(lines.size(), 3u) << textOf(lines);
  EXPECT_THAT(lines[0].candidates[0].text, HasSubstr("SALE 50%"));
  EXPECT_THAT(lines[1].candidates[0].text, HasSubstr("Selamat datang di Jakarta"));
  EXPECT_THAT(lines[2].candidates[0].text, HasSubstr("Jalan Malioboro"));
  for (const auto& line : lines) {
    EXPECT_GT(line.candidates[0].confidence, 0.6f);
    EXPECT_LE(line.candidates[0].confidence, 1.0f);
    EXPECT_EQ(line.candidates[0].text.find('\n'), std::string::npos);
    EXPECT_GE(line.x, 0);
    EXPECT_LE(line.x + line.width, 512);
    EXPECT_GT(line.height, 10);
  }
  EXPECT_LT(lines[0].y, lines[1].y);
  EXPECT_LT(lines[1].y, lines[2].y);
}

TEST(TextReader, BlankPictureHasNoLines) {
  test::TempDir dir;
  EXPECT_TRUE(TextReader::read(render(dir, 448, 252, {}), kLanguages, 0.02).empty());
  EXPECT_TRUE(TextReader::read(Image(), kLanguages, 0.02).empty());
  for (int side : {1, 3, 16}) EXPECT_TRUE(TextReader::read(Image(side, side), kLanguages, 0.02).empty()) << side;
  Image wrongSize(8, 8);
  // An 8×8 picture needs 192 bytes at three per pixel. Reading by the sides alone would run past
  // these 10, so the picture has to be turned down by its buffer size.
  wrongSize.rgb.resize(10);  // fewer bytes than the sides promise
  EXPECT_TRUE(TextReader::read(wrongSize, kLanguages, 0.02).empty());
}

TEST(TextReader, UnsupportedLanguagesThrow) {
  // Having no usable language is an error and not an empty list, so a caller can tell it from a
  // picture without text.
  EXPECT_THROW(TextReader::read(Image(64, 64), {"fr-FR"}, 0.02), TextReaderError);
  EXPECT_THROW(TextReader::read(Image(64, 64), {}, 0.02), TextReaderError);
}

TEST(TextReader, DropsLinesLowerThanTheMinimumHeight) {
  test::TempDir dir;
  // 2% of 1200 is 24 px: the small line's box is lower, the large one's higher.
  Image image = render(dir, 900, 1200, {{"BANDUNG", 80, 300}, {"small print here", 20, 700}});
  // With no minimum both lines come back, which proves the engine can read the small one. Its
  // absence at 0.02 is then the filter's doing and not a misread.
  std::string both = textOf(TextReader::read(image, kLanguages, 0));
  EXPECT_THAT(both, HasSubstr("BANDUNG"));
  EXPECT_THAT(both, HasSubstr("small print"));
  std::string large = textOf(TextReader::read(image, kLanguages, 0.02));
  EXPECT_THAT(large, HasSubstr("BANDUNG"));
  EXPECT_THAT(large, ::testing::Not(HasSubstr("small")));
}

TEST(TextReader, LargePictureIsScaledDownAndBoxesKeepItsPixels) {
  test::TempDir dir;
  Image image = render(dir, 4000, 3000, {{"SURABAYA", 300, 1200}});
  auto lines = TextReader::read(image, kLanguages, 0.02);
  ASSERT_EQ(lines.size(), 1u) << textOf(lines);
  EXPECT_THAT(lines[0].candidates[0].text, HasSubstr("SURABAYA"));
  // The line starts at x = 200 and is about 300 px high in the full picture.
  EXPECT_NEAR(lines[0].x, 200, 40);
  // Boxes left in the scaled-down picture's pixels would come out smaller and further left than
  // these bounds allow.
  EXPECT_GT(lines[0].height, 150);
  EXPECT_LE(lines[0].x + lines[0].width, 4000);
}

TEST(TextReader, TheLibrariesWriteNothingOfTheirOwn) {
  test::TempDir dir;
  // A dark, photo-like strip with two bright lines: reading it makes the
  // image library report a box it cannot clip ("Error in boxClipToRectangle").
  const fs::path strip = dir / "strip.png";
  // The fixed seed makes the random plasma repeat, so the strip stays the one that provokes the
  // message.
  test::mustRun({test::kConvert, "-size", "50x160", "-seed", "40", "plasma:black-gray30", "-fill", "white", "-draw",
                 "line 0,0 0,60", "-draw", "line 30,10 30,100", strip.string()});
  std::optional<Image> dark = decodeImage(strip, 0);
  ASSERT_TRUE(dark);
  // Rendered before the capture starts, so that only output from the reads themselves is caught.
  Image sign = render(dir, 512, 256, {{"Pantai Kuta Bali", 32, 120}});
  test::StderrCapture capture;
  TextReader::read(*dark, kLanguages, 0.02);
  TextReader::read(sign, kLanguages, 0.02);
  TextReader::read(Image(40, 40), kLanguages, 0.02);
  EXPECT_EQ(capture.finish(), "");
}

TEST(TextReader, ThreadsReadAtOnceWithTheirOwnEngines) {
  test::TempDir dir;
  Image image = render(dir, 512, 256, {{"Pantai Kuta Bali", 32, 120}});
  // Sized before any thread starts and never resized, so each thread appends to its own element
  // without a lock. The picture is shared, but only read.
  std::vector<std::string> results(3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      // The second round reads again on a thread that has already read once, so state left over
      // from the first read would show up in the text.
      for (int round = 0; round < 2; ++round) results[i] += textOf(TextReader::read(image, kLanguages, 0.02));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "Pantai Kuta Bali\nPantai Kuta Bali\n");
}

}  // namespace
}  // namespace quorvin
