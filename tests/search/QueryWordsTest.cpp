/*
 * Pins down how query text is cut into words, where each helper has its own separators and its own
 * treatment of case. kindHint, queryWords and contentWords return lowercased words, while the
 * plain cutters keep the case they are given. Lengths are counted in user-perceived characters, so
 * a letter with a combining accent is one. Every helper is called without an object, and the tests
 * share no state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/Catalog.h"
#include "search/QueryWords.h"

namespace quorvin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = Catalog::Kind;
using Words = std::vector<std::string>;

TEST(QueryWords, KindHintReadsOnlyATwoWordQueryStartingWithAKindWord) {
  struct Case {
    const char* query;
    std::optional<Kind> kind;
    // With a hint, the rest is lowercased and its runs of spaces shrink to one. Without a hint the
    // query comes back untouched, outer spaces included. "formal" after "foto" prevents the hint.
    const char* rest;
  } cases[] = {
      {"foto kucing", Kind::photo, "kucing"},
      {"Foto  Kucing Lucu", Kind::photo, "kucing lucu"},
      {"  REKAMAN   ulang tahun ", Kind::video, "ulang tahun"},
      {"klip pernikahan", Kind::video, "pernikahan"},
      {"gambar pantai", Kind::photo, "pantai"},
      {"footage drone", Kind::video, "drone"},
      {"foto formal keluarga", std::nullopt, "foto formal keluarga"},
      {"FOTO Formal", std::nullopt, "FOTO Formal"},
      {"foto", std::nullopt, "foto"},
      {"video", std::nullopt, "video"},
      {" Video  ", std::nullopt, " Video  "},
      {"screenshot chat", std::nullopt, "screenshot chat"},
      {"kucing foto", std::nullopt, "kucing foto"},
      {"video\tpantai", std::nullopt, "video\tpantai"},  // only U+0020 separates
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto [kind, rest] = QueryWords::kindHint(c.query);
    EXPECT_EQ(kind, c.kind) << c.query;
    EXPECT_EQ(rest, c.rest) << c.query;
  }
}

// Digits and punctuation end a word, so "screenshot2" and "(video)" count. The whole word must
// match, so "videografi" does not.
TEST(QueryWords, MentionsMediaLooksAtLetterWords) {
  struct Case {
    const char* query;
    bool mentions;
  } cases[] = {
      {"Kucing di VIDEO lama", true}, {"foto-foto", true},   {"(video)", true}, {"screenshot2 chat", true},
      {"kucing main", false},         {"videografi", false}, {"", false},       {"fotografer", false},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryWords::mentionsMedia(c.query), c.mentions) << c.query;
}

TEST(QueryWords, QueryWordsCutAtSpaceUnderscoreHyphenAndStop) {
  EXPECT_THAT(QueryWords::queryWords("IMG_0042.jpg"), ElementsAre("img", "0042", "jpg"));
  EXPECT_THAT(QueryWords::queryWords("a b pantai-indah"), ElementsAre("pantai", "indah"));
  // One-character words are dropped after the cut, which removes the "x".
  EXPECT_THAT(QueryWords::queryWords("x-ray_scan"), ElementsAre("ray", "scan"));
  // Repeats are kept here, unlike in the set contentWords returns.
  EXPECT_THAT(QueryWords::queryWords("Kucing kucing"), ElementsAre("kucing", "kucing"));
  EXPECT_THAT(QueryWords::queryWords("  "), IsEmpty());
  // Length counts user-perceived characters: "e" with a combining accent is one.
  EXPECT_THAT(QueryWords::queryWords("\u00e9 e\u0301 e\u0301x"), ElementsAre("e\u0301x"));
  // Commas and tabs do not cut.
  EXPECT_THAT(QueryWords::queryWords("kucing,anjing\tburung"), ElementsAre("kucing,anjing\tburung"));
}

TEST(QueryWords, ContentWordsDropJoiningWordsAndPunctuation) {
  std::set<std::string> expected{"kucing", "pantai"};
  EXPECT_EQ(QueryWords::contentWords("kucing di pantai"), expected);
  EXPECT_EQ(QueryWords::contentWords("Pantai, kucing!"), expected);
  EXPECT_EQ(QueryWords::contentWords("the cat in the hat"), (std::set<std::string>{"cat", "hat"}));
  // A digit stays inside its word here, whereas letterWords would cut "Anak2" to "Anak".
  EXPECT_EQ(QueryWords::contentWords("Anak2 bermain"), (std::set<std::string>{"anak2", "bermain"}));
  EXPECT_THAT(QueryWords::contentWords(""), IsEmpty());
  // Punctuation and case do not save a word from being dropped: "yang," and "LG." both go.
  EXPECT_THAT(QueryWords::contentWords("di yang, LG."), IsEmpty());
}

TEST(QueryWords, CutsKeepCaseAndClassifyWholeCharacters) {
  struct Case {
    // The cutters share one signature, so a single table can drive them all.
    std::vector<std::string> (*cut)(std::string_view);
    const char* text;
    Words words;
  } cases[] = {
      {QueryWords::spaceWords, "  a\tb  c ", {"a\tb", "c"}},
      {QueryWords::whiteSpaceWords, " a\tb\n c\u00a0d ", {"a", "b", "c", "d"}},
      {QueryWords::nameWords, "Jose\u0301-María, 3rd!", {"Jose\u0301", "María", "3rd"}},
      {QueryWords::nameWords, "Ani_Budi\u00b2", {"Ani", "Budi\u00b2"}},
      {QueryWords::letterWords, "abc123def-Ghi", {"abc", "def", "Ghi"}},
      {QueryWords::letterWords, "???", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.cut(c.text), c.words) << c.text;
}

TEST(QueryWords, LowercasingAndCharacterCounts) {
  // The last capital sigma becomes the word-final form, so lowercasing depends on a letter's
  // neighbours.
  EXPECT_EQ(QueryWords::lowercased("ÀNAK Kucing ΟΔΟΣ"), "ànak kucing οδος");
  EXPECT_EQ(QueryWords::lowercased("I"), "i");  // no Turkish rule without a locale
  EXPECT_EQ(QueryWords::characterCount(""), 0u);
  EXPECT_EQ(QueryWords::characterCount("e\u0301"), 1u);
  // The thumb and its skin tone count as one, then the space, "o" and "k" make four.
  EXPECT_EQ(QueryWords::characterCount("\U0001F44D\U0001F3FD ok"), 4u);
  EXPECT_EQ(QueryWords::characterPrefix("perempuan", 5), "perem");
  // The prefix never splits a character: two characters here are three code points.
  EXPECT_EQ(QueryWords::characterPrefix("e\u0301abc", 2), "e\u0301a");
  EXPECT_EQ(QueryWords::characterPrefix("ab", 5), "ab");
}

}  // namespace
}  // namespace quorvin
