/*
 * Exercises the path from a free-text query to six string slots, mostly through tables of inputs
 * and expected results. Brace lists give the slots in the order s, o, l, a, w, k. The
 * Understanding tests decode such a record and check what is derived from it: kind, labelled
 * aspects, sentence and captions, and which slots survive pruning. Only the cache test builds a
 * QueryUnderstanding object and writes to disk; the others need no set-up, so they can run in any
 * order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/Catalog.h"
#include "search/QueryUnderstanding.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

using U = QueryUnderstanding::Understanding;
using ::testing::ElementsAre;
using ::testing::Pair;

TEST(Understanding, DecodesOnlyObjectsWithAllSixStrings) {
  // A seventh key is ignored rather than refused.
  EXPECT_EQ(U::fromJSON(nlohmann::json::parse(R"({"s":"a","o":"b","l":"c","a":"d","w":"e","k":"photo","x":1})")),
            (U{"a", "b", "c", "d", "e", "photo"}));
  // Each text is valid JSON of the wrong shape: a missing key, a null, a number, an array, a bare
  // string. The refusal must come back as an empty result, not as an exception.
  for (const char* text :
       {R"({"s":"a","o":"","l":"","a":"","w":""})", R"({"s":"a","o":"","l":"","a":"","w":"","k":null})",
        R"({"s":1,"o":"","l":"","a":"","w":"","k":""})", R"(["s","o","l","a","w","k"])", "\"s\""}) {
    EXPECT_FALSE(U::fromJSON(nlohmann::json::parse(text))) << text;
  }
  // The keys come out in slot order. A default nlohmann::json object would sort them, starting
  // with "a" and "k", so the type toJSON returns has to keep insertion order.
  EXPECT_EQ(U({"a", "", "c", "", "", "video"}).toJSON().dump(),
            R"({"s":"a","o":"","l":"c","a":"","w":"","k":"video"})");
}

TEST(Understanding, KindAndAspects) {
  EXPECT_EQ(U({"", "", "", "", "", "photo"}).kind(), Catalog::Kind::photo);
  EXPECT_EQ(U({"", "", "", "", "", "video"}).kind(), Catalog::Kind::video);
  EXPECT_EQ(U({"", "", "", "", "", "other"}).kind(), Catalog::Kind::other);
  // The match is exact: another case, like an empty slot, gives no kind at all, which differs from
  // Kind::other.
  EXPECT_EQ(U({"", "", "", "", "", "PHOTO"}).kind(), std::nullopt);
  EXPECT_EQ(U({"", "", "", "", "", ""}).kind(), std::nullopt);

  // Pairs follow slot order, empty slots are left out, and k never becomes an aspect.
  EXPECT_THAT(
      U({"kucing", "", "taman", "tidur", "sore", "photo"}).aspects(),
      ElementsAre(Pair("siapa", "kucing"), Pair("latar", "taman"), Pair("aktivitas", "tidur"), Pair("waktu", "sore")));
  EXPECT_THAT(U({"", "kaus", "", "", "", "video"}).aspects(), ElementsAre(Pair("outfit", "kaus")));
}

// Two conditions must both hold. "kucing" in "taman" fills two slots but has no person, clothing
// or activity, so it fails; adding "kalung merah" makes it pass. "perempuan" alone names a person
// but fills one slot only.
TEST(Understanding, SceneWithPersonNeedsTwoAspectsAndAPersonClothingOrActivity) {
  struct Case {
    U u;
    bool scene;
  } cases[] = {
      {{"perempuan", "", "", "", "", ""}, false},         {{"perempuan", "", "taman", "", "", ""}, true},
      {{"Dua Perempuan", "", "taman", "", "", ""}, true}, {{"kucing", "kalung merah", "taman", "", "", ""}, true},
      {{"kucing", "", "taman", "", "", ""}, false},       {{"kucing", "", "", "tidur", "", ""}, true},
      {{"", "", "taman", "", "malam", "video"}, false},   {{"keluarga besar", "", "", "", "malam", ""}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.u.isSceneWithPerson(), c.scene) << c.u.toJSON().dump();
}

// The sentence puts activity before place, although l precedes a in the record. Joining words are
// added only where the slot lacks its own: "kafe" becomes "di kafe" but "di studio" stays, and
// "saat" goes before "matahari terbenam" but not before "malam". The kind adds nothing, so a
// record with only a kind gives an empty string.
TEST(Understanding, CanonicalSentence) {
  struct Case {
    U u;
    const char* sentence;
  } cases[] = {
      {{"", "kaus merah", "kafe", "", "matahari terbenam", ""}, "memakai kaus merah di kafe saat matahari terbenam"},
      {{"", "kaus merah", "kafe", "", "malam", ""}, "memakai kaus merah di kafe malam"},
      {{"", "berhijab", "dalam ruangan", "", "sore hari", ""}, "berhijab dalam ruangan sore hari"},
      {{"perempuan", "memakai jas", "di studio", "berpose", "pada siang hari", "photo"},
       "perempuan memakai jas berpose di studio pada siang hari"},
      {{"anak-anak", "", "luar ruangan", "bermain bola", "pagi", ""}, "anak-anak bermain bola luar ruangan pagi"},
      {{"", "", "dari udara", "", "", "video"}, "dari udara"},
      {{"", "", "", "", "", "video"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.u.canonical(), c.sentence);
}

// A joining word already in the text is not doubled, so "pantai" and "di pantai" share a caption.
// A label outside the five, such as "lain", falls back to "sebuah foto" and the text.
TEST(Understanding, PromptPerAspect) {
  struct Case {
    const char* label;
    const char* text;
    const char* caption;
  } cases[] = {
      {"latar", "di pantai", "sebuah foto di pantai"},
      {"latar", "pantai", "sebuah foto di pantai"},
      {"outfit", "berhijab", "seseorang berhijab"},
      {"outfit", "memakai jas", "seseorang memakai jas"},
      {"outfit", "kaus merah", "seseorang memakai kaus merah"},
      {"siapa", "kucing", "sebuah foto kucing"},
      {"aktivitas", "bermain bola", "seseorang bermain bola"},
      {"waktu", "malam", "sebuah foto pada malam"},
      {"lain", "apa saja", "sebuah foto apa saja"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryUnderstanding::prompt(c.label, c.text), c.caption);
}

TEST(Understanding, PruningDropsSlotsTheQueryDoesNotSupport) {
  // The query gives "cewe", "hijab", "ijo"; the normalised text "perempuan".
  U u{"perempuan", "hijab hijau", "taman", "", "", ""};
  // Either text can support a slot: "perempuan" occurs only in the normalised one. "taman" occurs
  // in neither and is emptied.
  EXPECT_EQ(QueryUnderstanding::pruned(u, "cewe hijab ijo", "perempuan berhijab hijau"),
            (U{"perempuan", "hijab hijau", "", "", "", ""}));
  // One supported word keeps a whole slot: "hijab" is in the query, so "hijau" stays although
  // neither text has it.
  EXPECT_EQ(QueryUnderstanding::pruned(u, "cewe hijab ijo", "cewe hijab ijo"), (U{"", "hijab hijau", "", "", "", ""}));
  // Stems are five characters long: "perempuannya" supports "perempuan".
  EXPECT_EQ(QueryUnderstanding::pruned({"perempuan", "", "", "", "", ""}, "Foto PEREMPUANNYA", "x").s, "perempuan");
  // A slot of stop words or short words is always emptied; when all five are, s is the normalised text.
  EXPECT_EQ(QueryUnderstanding::pruned({"orang", "", "di", "", "ke itu", "video"}, "orang di itu", "orang di itu"),
            (U{"orang di itu", "", "", "", "", "video"}));
  // Both filled slots lack support, so s takes the normalised "anjing lucu", not the raw "anjing".
  // The kind is left as it was.
  EXPECT_EQ(QueryUnderstanding::pruned({"kucing", "", "taman", "", "", "photo"}, "anjing", "anjing lucu"),
            (U{"anjing lucu", "", "", "", "", "photo"}));
}

TEST(QueryUnderstandingText, KeysAndWhatMayBeUnderstood) {
  EXPECT_EQ(QueryUnderstanding::key("  Kucing   LUCU "), "kucing lucu");
  EXPECT_EQ(QueryUnderstanding::key("kucing\tlucu\n"), "kucing lucu");
  EXPECT_EQ(QueryUnderstanding::key(" \t\n"), "");

  // A digit rules a text out unless a space sets another word apart: "pantai 2019" passes. A tab
  // does not separate here, although key() turns it into a space.
  struct Case {
    const char* text;
    bool understandable;
  } cases[] = {
      {"2019", false},         {"IMG_0042", false}, {"foto\u0663", false},  // an Arabic-Indic digit
      {"pantai 2019", true},   {"kucing", true},    {"", true},
      {"kucing\t2019", false},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryUnderstanding::isUnderstandable(c.text), c.understandable) << c.text;
}

TEST(QueryUnderstandingText, ServerThreadsAndSystemPrompt) {
  // Half the processors, rounded down, but at least two: 7 gives 3, and 1 gives 2.
  std::pair<long, int> cases[] = {{1, 2}, {3, 2}, {4, 2}, {6, 3}, {7, 3}, {16, 8}};
  for (auto [processors, threads] : cases) EXPECT_EQ(QueryUnderstanding::threadCount(processors), threads);

  const std::string& prompt = QueryUnderstanding::systemPrompt();
  // The size is in bytes, so a change to the prompt's length or line count must be matched here.
  EXPECT_EQ(prompt.size(), 1536u);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 15);
  EXPECT_NE(prompt.find("lokal.\n"), std::string::npos);
  EXPECT_NE(prompt.find("baku.\n\nKunci JSON:\n"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("Hanya JSON."));
  EXPECT_EQ(QueryUnderstanding::fewshot().size(), 12u);
}

TEST(QueryUnderstandingCache, LoadsAValidFileAndIgnoresAnyOther) {
  test::TempDir dir;
  int port = test::freePort();  // nothing answers there: never ready
  U cat{"kucing", "", "", "", "", ""};

  test::writeFile(dir / "llm_cache.json", R"({"kucing lucu":{"s":"kucing","o":"","l":"","a":"","w":"","k":""}})");
  {
    // The file is written before the object is built, and each file below gets a new object.
    QueryUnderstanding understanding(std::nullopt, std::nullopt, dir.path(), port);
    // The lookup normalises its text as key() does, so spacing and case do not matter.
    EXPECT_EQ(understanding.cached("  Kucing   LUCU "), cat);
    EXPECT_EQ(understanding.understand("KUCING lucu"), cat);  // a cached record needs no server
    // "kucing" is a slot value in the file, not a key; part of a key does not match.
    EXPECT_FALSE(understanding.cached("kucing"));
    EXPECT_FALSE(understanding.understand("kucing"));
    EXPECT_FALSE(understanding.ready());
  }

  // The second text holds a good record beside a bad one: a single bad entry discards the whole
  // file.
  const char* invalid[] = {
      R"({"kucing lucu":{"s":"kucing","o":"","l":"","a":"","w":""}})",
      R"({"kucing lucu":{"s":"kucing","o":"","l":"","a":"","w":"","k":""},"x":1})",
      R"([{"s":"kucing","o":"","l":"","a":"","w":"","k":""}])",
      "not json",
  };
  for (const char* text : invalid) {
    test::writeFile(dir / "llm_cache.json", text);
    QueryUnderstanding understanding(std::nullopt, std::nullopt, dir.path(), port);
    // An unusable file leaves the cache empty, and the constructor does not throw.
    EXPECT_FALSE(understanding.cached("kucing lucu")) << text;
  }
}

}  // namespace
}  // namespace quorvin
