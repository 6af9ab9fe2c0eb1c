/*
 * Checks what QueryNormalizer turns a search text into, moving from no tables at all, through
 * small tables written here and tables read from slang files, to the table shipped with the
 * program. Rows of input and expected output are run through expectAll, so a new case is usually
 * one more row. Read together, the rows fix an order of steps: a token is lowercased and cleaned,
 * words to drop go before the lookup, and the rewriting around hijab sees the text after the
 * values have been put in. When nothing is left after those steps, the input itself comes back,
 * trimmed but otherwise unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/regex.h>

#include <nlohmann/json.hpp>

#include "search/QueryNormalizer.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

struct Case {
  const char* query;
  const char* normalized;
};

void expectAll(const QueryNormalizer& normalizer, std::initializer_list<Case> cases) {
  // A failing row is reported at this same line whichever row it is, so the query is added to the
  // message. EXPECT lets the rows after it run too.
  for (const Case& c : cases) EXPECT_EQ(normalizer.normalize(c.query), c.normalized) << "query: " << c.query;
}

TEST(QueryNormalizer, WithEmptyTablesCleansExpandsAndRewrites) {
  expectAll(QueryNormalizer(), {
                                   {"  Foto ANAK2 di pantai!! ", "foto anak-anak di pantai"},
                                   {"Kucing\tLUCU\n", "kucing lucu"},
                                   {"\U0001F431 kucing", "kucing"},
                                   {"ngegambar", "gambar"},
                                   {"ngeri", "ngeri"},
                                   {"nge", "nge"},
                                   {"Memakai Hijab", "berhijab"},
                                   {"perempuan hijab", "perempuan berhijab"},
                                   {"perempuan memakai hijab", "perempuan berhijab"},
                                   {"x-ray", "x-ray"},
                                   {"don't", "don t"},
                                   {"???", "???"},
                                   {" \t??? \t", "???"},
                                   {"", ""},
                                   {"   ", ""},
                                   {"\n", "\n"},  // only spaces and tabs are trimmed from what comes back
                               });
}

TEST(QueryNormalizer, ReduplicationTouchesWordsOfLettersOnly) {
  expectAll(QueryNormalizer(), {
                                   {"anak2", "anak-anak"},
                                   {"Sore2 di taman", "sore-sore di taman"},
                                   {"cafe\u03012", "cafe\u0301-cafe\u0301"},
                                   {"2022", "2022"},
                                   {"pantai 2012", "pantai 2012"},
                                   {"IMG_0042", "img_0042"},
                                   {"anak22", "anak22"},
                                   {"x_anak2", "x_anak2"},
                                   {"h2o", "h2o"},
                                   {"mp42", "mp42"},
                               });
}

TEST(QueryNormalizer, TablesReplaceDropAndLookUpReduplicatedKeysFirst) {
  QueryNormalizer normalizer({{"baju2", "pakaian"},
                              {"t-shirt", "kaus"},
                              {"cewe", "perempuan"},
                              {"pake", "memakai"},
                              {"jilbab", "hijab"},
                              {"gambar", "lukisan"},
                              {"sunset", "Matahari Terbenam"},
                              {"a", "b"},
                              {"b", "c"},
                              {"x", "gw"},
                              {"kue2", "aneka kue"},
                              {"kue-kue", "unused"},
                              {"nih", "ini"}},
                             {"gw", "cari", "nih"});
  // In the long row gw and cari are dropped, then cewe, pake and jilbab become perempuan memakai
  // hijab, and only after that does the rewrite make perempuan berhijab. ngegambar is first cut to
  // gambar, which is the key that gives lukisan. kue-kue is looked up as kue2, so the value
  // "unused" does not show.
  expectAll(normalizer, {
                            {"baju-baju", "pakaian"},
                            {"baju2", "pakaian"},
                            {"kue-kue", "aneka kue"},
                            {"t-shirt", "kaus"},
                            {"GW cari cewe pake jilbab", "perempuan berhijab"},  // across a value and its neighbour
                            {"kucing nih", "kucing"},                            // dropped although also a key
                            {"ngegambar", "lukisan"},
                            {"foto sunset", "foto Matahari Terbenam"},  // values are inserted unchanged
                            {"a", "b"},                                 // and not looked up again
                            {"x", "gw"},                                // nor dropped
                            {"  GW cari  ", "GW cari"},                 // nothing left: the input trimmed
                        });
}

TEST(QueryNormalizer, SlangFilesOfAnotherFormGiveEmptyTables) {
  test::TempDir dir;
  EXPECT_THAT(QueryNormalizer::fromFile(dir / "missing.json").words(), IsEmpty());
  fs::create_directories(dir / "folder.json");
  EXPECT_THAT(QueryNormalizer::fromFile(dir / "folder.json").words(), IsEmpty());

  // Loading is all or nothing: the single 2 in an otherwise good drop list, or the missing last
  // brace, empties words as well.
  const char* bad[] = {
      "not json",
      "[]",
      R"({"words": {"cewe": "perempuan"}})",
      R"({"drop": ["gw"]})",
      R"({"words": [], "drop": []})",
      R"({"words": {"cewe": 1}, "drop": []})",
      R"({"words": {"cewe": "perempuan"}, "drop": "gw"})",
      R"({"words": {"cewe": "perempuan"}, "drop": ["gw", 2]})",
      "{\"words\": {\"cewe\": \"perempuan\"}, \"drop\": [\"gw\"]",
  };
  for (const char* text : bad) {
    test::writeFile(dir / "slang.json", text);
    QueryNormalizer normalizer = QueryNormalizer::fromFile(dir / "slang.json");
    EXPECT_THAT(normalizer.words(), IsEmpty()) << text;
    EXPECT_THAT(normalizer.drop(), IsEmpty()) << text;
    // gw and cewe pass through for want of a table, while ANAK2 is still doubled, as that step
    // needs none.
    EXPECT_EQ(normalizer.normalize("gw cewe ANAK2"), "gw cewe anak-anak") << text;
  }

  // The accepted form: gw listed twice counts once, and the extra member "other" does not spoil
  // the file.
  test::writeFile(dir / "slang.json", R"({"words": {"cewe": "perempuan"}, "drop": ["gw", "gw"], "other": 1})");
  QueryNormalizer normalizer = QueryNormalizer::fromFile(dir / "slang.json");
  EXPECT_EQ(normalizer.words().size(), 1u);
  EXPECT_EQ(normalizer.drop().size(), 1u);
  EXPECT_EQ(normalizer.normalize("gw cewe"), "perempuan");
}

TEST(QueryNormalizer, ShippedSlangTableIsFoundAndEveryKeyCanMatch) {
  QueryNormalizer shipped = QueryNormalizer::bundled();
  // ASSERT ends the test here if the table was not found, since the loop below would go over an
  // empty table without checking anything.
  ASSERT_GT(shipped.words().size(), 300u);
  EXPECT_FALSE(shipped.drop().empty());

  // Keys meet lowercased tokens without punctuation other than "-", and a
  // reduplicated word is keyed in its "x2" form.
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher key(u"[\\p{Ll}\\p{Nd}\\-]+", 0, status);
  ASSERT_TRUE(U_SUCCESS(status));
  for (const auto& [word, value] : shipped.words()) {
    key.reset(icu::UnicodeString::fromUTF8(word));
    EXPECT_TRUE(key.matches(status)) << word;
    EXPECT_FALSE(shipped.drop().count(word)) << word << " is dropped before it is looked up";
    EXPECT_FALSE(value.empty()) << word;
    // For a key such as kue-kue the parts around the first dash are equal, and a query would be
    // looked up as kue2 instead. t-shirt passes, as its parts differ. Without a dash, find gives
    // npos and && skips the comparison.
    auto dash = word.find('-');
    EXPECT_FALSE(dash != std::string::npos && word.substr(0, dash) == word.substr(dash + 1)) << word;
  }

  // These rows rest on the shipped data, so changing the entry of a word used here can break them.
  // malem2 comes out as the single word malam, not doubled as anak2 is without a table.
  expectAll(shipped, {
                         {"cewe pake jilbab ijo lagi nyantai di taman", "perempuan berhijab hijau bersantai di taman"},
                         {"gw cari foto bocil maen di pantai", "foto anak-anak bermain di pantai"},
                         {"cowok item nongkrong malem2", "laki-laki hitam duduk bersama teman malam"},
                         {"ngegambar", "gambar"},
                         {"ngeri", "ngeri"},
                         {"pantai 2012", "pantai 2012"},
                     });
}

}  // namespace
}  // namespace quorvin
