// Text search end to end on a real catalog with designed frame embeddings:
// the word search over other files, named people and their listing, and the
// visual search with word matches, kind hints, understanding from the
// stand-in language-model server or its cache, filters and copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "analysis/Encoders.h"
#include "catalog/ItemStore.h"
#include "catalog/PeopleStore.h"
#include "platform/UnicodeText.h"
#include "search/Engine.h"
#include "search/EngineLooks.h"
#include "support/FakeLlama.h"
#include "support/SearchFixture.h"

namespace quorvin {
namespace {

using Kind = Catalog::Kind;
using U = QueryUnderstanding::Understanding;
using test::axisEmbedding;
using test::chatAnswer;
using test::pathsOf;
using test::withSimilarity;
using Strings = std::vector<std::string>;
using People = std::vector<Engine::NamedPerson>;

// The largest limit a caller can pass; cases using it check that arithmetic on the limit does not
// overflow and that all matches still come back.
constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();

// Each item's z-score as the index alone gives it.
std::map<int64_t, float> indexZ(Engine& engine, const std::vector<float>& query) {
  std::map<int64_t, float> z;
  // A limit of 1000 is far above the few items a test adds, so the map is expected to hold every
  // item with a frame, and later lookups with at() rely on that.
  for (const auto& hit : engine.index().searchZ(query, {}, 1000)) z[hit.itemID] = hit.z;
  return z;
}

using EngineSearch = test::SearchFixture;

TEST(Folding, CaseAndDiacriticsFoldAway) {
  // Folding can change the length: "Straße" has six letters and gives seven. The dotted capital İ
  // must become a plain i without a leftover combining dot, and "ANI" must give an ordinary i too,
  // whatever the language.
  const std::pair<const char*, const char*> cases[] = {
      {"José", "jose"},         {"JOSÉ", "jose"}, {"Ébène", "ebene"}, {"Straße", "strasse"},
      {"İstanbul", "istanbul"}, {"ANI", "ani"},   {"", ""},           {"ñ1", "n1"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(folded(text), want) << text;
}

TEST(SearchSettings, NameBonusAndTemplateFromTheirTexts) {
  // The text counts only if all of it is a finite number that fits a float. A leading space, a
  // trailing letter, an empty text, infinities and 1e39, which is beyond the float range of about
  // 3.4e38, all fall back to 0.6.
  const std::pair<const char*, float> bonuses[] = {
      {nullptr, 0.6f}, {"0.25", 0.25f}, {"2", 2.0f},    {" 0.25", 0.6f}, {"0.25x", 0.6f},
      {"", 0.6f},      {"nan", 0.6f},   {"-inf", 0.6f}, {"inf", 0.6f},   {"1e39", 0.6f},
  };
  for (const auto& [text, want] : bonuses) EXPECT_EQ(Engine::nameBonusSetting(text), want) << (text ? text : "unset");
  // Only the exact text "0" turns the template off; near misses such as "00" or " 0" leave it on,
  // as does an unset value.
  const std::pair<const char*, bool> templates[] = {
      {nullptr, true}, {"0", false}, {"1", true}, {"", true}, {"00", true}, {" 0", true},
  };
  for (const auto& [text, want] : templates) EXPECT_EQ(Engine::templateSetting(text), want) << (text ? text : "unset");
}

TEST_F(EngineSearch, QueriesOfSomeFirstWordsAreEmbeddedWithoutTheCaptionTemplate) {
  TextEncoder& text = EngineTestAccess::textEncoder(engine());
  // The first word decides, and its case matters: "foto formal" goes without the template while
  // "Foto formal" gets it.
  const std::pair<const char*, bool> cases[] = {
      {"foto formal", false},
      {"sebuah mobil", false},
      {"video pantai", false},
      {"tangkapan layar", false},
      {"mobil merah", true},
      {"Foto formal", true},
      {"", true},
  };
  for (const auto& [query, useTemplate] : cases) {
    auto got = engine().embedQuery(query);
    EXPECT_LT(test::maxDifference(got, text.embed(query, useTemplate)), 1e-6) << query;
    // The second check is needed because the first would pass for either choice if the template
    // made no difference to the embedding.
    EXPECT_GT(test::maxDifference(got, text.embed(query, !useTemplate)), 1e-3) << query;
  }
}

class OtherFiles : public EngineSearch {
 protected:
  void SetUp() override {
    catalog().items().upsertOthers("v1", {{"/docs/Laporan Keuangan 2023.pdf", 1'000, 10}, {"/laporan.pdf", 3'000, 10}});
    catalog().items().upsertOthers("v2", {{"/docs/laporan keuangan.docx", 2'000, 10}});
    // The photo holds the same words and is the newest of all, and the person's name is one of
    // those words. Neither may leak into a search for other files.
    int64_t photo = add({.path = "/laporan keuangan.jpg", .frames = {axisEmbedding(1)}, .mtime = 5'000});
    laporan = person("Laporan", {photo});
  }
  int64_t laporan = 0;
};

TEST_F(OtherFiles, AreFoundByTheWordsOfTheirPathsWithDateVolumeAndFormatFiltersOnly) {
  // Newest first, with times 2'000 and 1'000. "/laporan.pdf" is newer than both but lacks the
  // second word, so it belongs in none of the lists: every word must be present.
  const Strings both{"/docs/laporan keuangan.docx", "/docs/Laporan Keuangan 2023.pdf"};
  struct Case {
    const char* what;
    Engine::Filters filters;
    int64_t limit;
    Strings paths;
  };
  // The two time cases cut at 1'500, between the files at 1'000 and 2'000, so each keeps one. The
  // ignored filters carry values these files could not meet, and the full list shows that they
  // have no effect.
  const Case cases[] = {
      {"no filter", {.kind = Kind::other}, 20, both},
      {"format", {.kind = Kind::other, .format = "pdf"}, 20, {"/docs/Laporan Keuangan 2023.pdf"}},
      {"volume", {.kind = Kind::other, .volume = "v2"}, 20, {"/docs/laporan keuangan.docx"}},
      {"from", {.kind = Kind::other, .from = 1'500}, 20, {"/docs/laporan keuangan.docx"}},
      {"to", {.kind = Kind::other, .to = 1'500}, 20, {"/docs/Laporan Keuangan 2023.pdf"}},
      {"ignored filters",
       {.kind = Kind::other,
        .source = "phone",
        .person = laporan,
        .duration = Catalog::DurationRange{1, 2},
        .place = "Bandung",
        .look = Look::asset},
       20,
       both},
      {"limit", {.kind = Kind::other}, 1, {"/docs/laporan keuangan.docx"}},
      {"limit 0", {.kind = Kind::other}, 0, {}},
      {"negative limit", {.kind = Kind::other}, -3, {}},
      {"huge limit", {.kind = Kind::other}, kHuge, both},
  };
  for (const auto& c : cases) {
    auto out = search("Laporan Keuangan", c.filters, c.limit);
    EXPECT_EQ(pathsOf(out.results), c.paths) << c.what;
    EXPECT_EQ(out.kind, Kind::other);
    EXPECT_TRUE(out.people.empty()) << c.what;  // although a person is called Laporan
    EXPECT_FALSE(out.normalizedQuery || out.understanding);
  }
  auto out = search("Laporan Keuangan", {.kind = Kind::other});
  ASSERT_EQ(out.results.size(), 2u);
  const auto& hit = out.results[0];
  // Word matches have no measured similarity, so they carry fixed marks: score 1 and z 9.9. The
  // same marks appear on the full word matches of the visual search.
  EXPECT_EQ(hit.score, 1.0f);
  EXPECT_EQ(hit.z, 9.9f);
  EXPECT_EQ(hit.ts, -1);
  EXPECT_TRUE(hit.byName);
  EXPECT_FALSE(hit.byPerson);
  EXPECT_EQ(hit.copies, 1);
  EXPECT_EQ(hit.volume, volumeTwo());
  // Spaces alone hold no word to look for and give nothing here, unlike in the visual search,
  // which embeds the empty text.
  EXPECT_TRUE(search("   ", {.kind = Kind::other}).results.empty());
}

// Ani and Budi together on x and its copy x2, Ani alone on y and on the video
// v, Budi alone on z; Cici never with Ani.
class NamedPeople : public EngineSearch {
 protected:
  // The falling times fix the order of every listing: x, x2, y, v, z, c. x and x2 share a hash so
  // that a listing which folded copies would be noticed, and the video starts at 1.5 so that its
  // reported time cannot be a default 0.
  void SetUp() override {
    x = add({.path = "/x.jpg", .frames = {axisEmbedding(1)}, .mtime = 5'000, .chash = "hx"});
    x2 = add({.path = "/x2.jpg", .frames = {axisEmbedding(2)}, .mtime = 4'000, .chash = "hx"});
    y = add({.path = "/y.jpg", .frames = {axisEmbedding(3)}, .mtime = 3'000});
    v = add({.path = "/v.mp4", .kind = Kind::video, .frames = {axisEmbedding(4)}, .start = 1.5, .mtime = 2'000});
    z = add({.path = "/z.jpg", .frames = {axisEmbedding(5)}, .mtime = 1'000});
    int64_t c = add({.path = "/c.jpg", .frames = {axisEmbedding(6)}, .mtime = 500});
    ani = person("Ani", {x, x2, y, v});
    budi = person("Budi", {x, x2, z});
    cici = person("Cici", {z, c});
  }
  int64_t x = 0, x2 = 0, y = 0, v = 0, z = 0;
  int64_t ani = 0, budi = 0, cici = 0;
};

// A query made up of names, joining words and media words leaves nothing to embed, so the items
// come from the faces by date, and every named person must be on each item.
TEST_F(NamedPeople, NamesAndMediaWordsAloneListTheNewestItemsShowingEveryone) {
  const People justAni{{ani, "Ani"}};
  struct Case {
    const char* query;
    Engine::Filters filters;
    int64_t limit;
    Strings paths;
    std::optional<Kind> kind;
    People people;
  };
  // "foto ani" still lists the video and reports no kind, while "video ani" and "Ani klip" narrow
  // to videos. A person given as a filter is intersected with the named one, {x, x2, y, v} with
  // {x, x2, z} giving x and x2, but is not reported among the people. A start of 2'500 drops the
  // video at 2'000.
  const Case cases[] = {
      {"Ani", {}, 20, {"/x.jpg", "/x2.jpg", "/y.jpg", "/v.mp4"}, std::nullopt, justAni},
      {"foto ani", {}, 20, {"/x.jpg", "/x2.jpg", "/y.jpg", "/v.mp4"}, std::nullopt, justAni},
      {"video ani", {}, 20, {"/v.mp4"}, Kind::video, justAni},
      {"Ani klip", {}, 20, {"/v.mp4"}, Kind::video, justAni},
      {"Ani", {.kind = Kind::photo}, 20, {"/x.jpg", "/x2.jpg", "/y.jpg"}, Kind::photo, justAni},
      {"Ani dan Budi", {}, 20, {"/x.jpg", "/x2.jpg"}, std::nullopt, {{ani, "Ani"}, {budi, "Budi"}}},
      {"budi sama ANI!", {}, 20, {"/x.jpg", "/x2.jpg"}, std::nullopt, {{ani, "Ani"}, {budi, "Budi"}}},  // in candidate
                                                                                                        // order
      {"Ani dan Cici", {}, 20, {}, std::nullopt, {{ani, "Ani"}, {cici, "Cici"}}},
      {"Ani", {.person = budi}, 20, {"/x.jpg", "/x2.jpg"}, std::nullopt, justAni},
      {"Ani", {.from = 2'500}, 20, {"/x.jpg", "/x2.jpg", "/y.jpg"}, std::nullopt, justAni},
      {"Ani", {}, 1, {"/x.jpg"}, std::nullopt, justAni},
      {"Ani", {}, 0, {}, std::nullopt, justAni},
      {"Ani", {}, -1, {}, std::nullopt, justAni},
      {"Ani", {}, kHuge, {"/x.jpg", "/x2.jpg", "/y.jpg", "/v.mp4"}, std::nullopt, justAni},
  };
  for (const auto& c : cases) {
    auto out = search(c.query, c.filters, c.limit);
    EXPECT_EQ(pathsOf(out.results), c.paths) << c.query;
    EXPECT_EQ(out.kind, c.kind) << c.query;
    EXPECT_EQ(out.people, c.people) << c.query;
    EXPECT_FALSE(out.normalizedQuery || out.understanding) << c.query;
  }
  auto out = search("Ani");
  ASSERT_EQ(out.results.size(), 4u);
  // The score stays unset because nothing was compared with a picture, yet z gets the fixed 9.9.
  // That differs from word matches, which also have a score.
  for (const auto& r : out.results) {
    EXPECT_TRUE(r.byPerson);
    EXPECT_FALSE(r.byName);
    EXPECT_EQ(r.z, 9.9f);
    EXPECT_EQ(r.score, std::nullopt);
    EXPECT_EQ(r.copies, 1);  // the listing folds no copies
  }
  EXPECT_EQ(out.results[0].ts, -1);
  EXPECT_EQ(out.results[3].ts, 1.5);
}

TEST_F(NamedPeople, NamesAreFoundFoldedLongestFirstAndOnlyOnceEach) {
  // Only people with a face are considered.
  int64_t jose = person("José", {z});
  int64_t aniPutri = person("Ani Putri", {z});
  int64_t siAni = person("Si Ani", {z});
  // This name and the next come down to a single letter, the next once its white space is trimmed,
  // and neither is matched: "al x y" finds only Al, whose name has two letters, and leaves "x y"
  // as the rest.
  person("X", {z});
  person(" Y\t", {z});
  int64_t al = person("Al", {z});
  // Dodi gets no item and thus no face, so the name must stay in the rest as an ordinary word.
  person("Dodi", {});
  struct Case {
    const char* query;
    People people;
    const char* rest;
  };
  // The longest name wins, so "ani putri" names one person and not Ani as well. A person is taken
  // once: the second word of "ani ani" stays in the rest. Joining words such as "dengan" and
  // "bareng" go with the names. When nobody is found the query comes back untouched, with its
  // capitals and punctuation, whereas "Foto JOSÉ!" leaves a folded "foto".
  const Case cases[] = {
      {"foto jose", {{jose, "José"}}, "foto"},
      {"Foto JOSÉ!", {{jose, "José"}}, "foto"},
      {"ani putri di taman", {{aniPutri, "Ani Putri"}}, "di taman"},
      {"si ani di pantai", {{siAni, "Si Ani"}}, "di pantai"},
      {"Ani di pantai", {{ani, "Ani"}}, "di pantai"},
      {"ani ani", {{ani, "Ani"}}, "ani"},
      {"Ani dengan Budi bareng", {{ani, "Ani"}, {budi, "Budi"}}, ""},
      {"al x y", {{al, "Al"}}, "x y"},
      {"dodi di kebun", {}, "dodi di kebun"},
      {"Kucing, LUCU!", {}, "Kucing, LUCU!"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    auto named = engine().peopleNamed(c.query);
    EXPECT_EQ(named.people, c.people) << c.query;
    EXPECT_EQ(named.rest, c.rest) << c.query;
  }
}

TEST_F(NamedPeople, APersonInAPlaceTakesTheVisualRoadWithinTheirItems) {
  // This is the text left once the name is taken out, so the similarities below are measured
  // against what the search should embed.
  const auto q = normalizedVec("di pantai");
  int64_t aniAtBeach = add({.path = "/a.jpg", .frames = {withSimilarity(q, 0.5, 30)}});
  add({.path = "/b.jpg", .frames = {q}});  // a better picture without Ani
  int64_t budiAtBeach = add({.path = "/bb.jpg", .frames = {withSimilarity(q, 0.6, 31)}});
  // The face is what ties the new item to Ani; without it the item would be shut out like the
  // picture at "/b.jpg".
  catalog().people().addFace(aniAtBeach, ani, -1, {0.1, 0.1, 0.3, 0.3}, 0.9, {1, 0, 0, 0});
  catalog().people().addFace(budiAtBeach, budi, -1, {0.1, 0.1, 0.3, 0.3}, 0.9, {1, 0, 0, 0});

  auto out = search("Ani di pantai");
  ASSERT_FALSE(out.results.empty());
  EXPECT_EQ(out.results[0].item.relativePath, "/a.jpg");
  // Ani's other items may follow, as they are allowed too. What must not appear are the two closer
  // pictures, at 1.0 and 0.6, which do not show her.
  for (const auto& r : out.results) {
    EXPECT_NE(r.item.relativePath, "/b.jpg");
    EXPECT_NE(r.item.relativePath, "/bb.jpg");
    EXPECT_FALSE(r.byPerson);
  }
  // A score of 0.5 proves that the name was removed before embedding, since the item was designed
  // against "di pantai" alone.
  EXPECT_NEAR(*out.results[0].score, 0.5f, 1e-4);
  EXPECT_EQ(out.people, (People{{ani, "Ani"}}));
  EXPECT_EQ(out.normalizedQuery, std::nullopt);

  // The person argument alone restricts the same way and names nobody.
  auto given = search("di pantai", {.person = ani});
  EXPECT_EQ(given.results.at(0).item.relativePath, "/a.jpg");
  EXPECT_TRUE(given.people.empty());
  // Two people never seen together leave nothing to show.
  EXPECT_TRUE(search("Ani dan Cici di pantai").results.empty());
}

// Full word matches form a first block ordered by date, and the index hits follow by z, with a
// bonus for those that hold only some of the words.
TEST_F(EngineSearch, ItemsHoldingEveryWordComeFirstAndPartialMatchesGainTheNameBonus) {
  const auto q = normalizedVec("kucing lucu");
  // The three full matches hold the words in different places: in the path, split between place
  // and tag, and in the recognised text. Their frames lie away from the query, so only the words
  // can bring them up.
  add({.path = "/kucing lucu.jpg", .frames = {axisEmbedding(40)}, .mtime = 3'000, .chash = "hw"});
  add({.path = "/t.jpg", .frames = {axisEmbedding(41)}, .mtime = 2'000, .place = "Lucu Town", .tags = {"Kucing"}});
  add({.path = "/o.jpg", .frames = {axisEmbedding(42)}, .mtime = 1'000, .ocr = "ada kucing lucu sekali"});
  add({.path = "/w2.jpg", .frames = {q}, .chash = "hw"});  // a copy of the first, found by its picture
  // The least similar of the five index hits, but the only one with a query word in its path.
  int64_t partial = add({.path = "/kucing.jpg", .frames = {withSimilarity(q, 0.30, 43)}, .chash = "hp"});
  // Similarities run from 0.31 to 0.34, so near3 leads its group. The first two get "-" and the
  // others "", which must not count as shared hashes.
  for (int i = 0; i < 4; ++i) {
    add({.path = "/near" + std::to_string(i) + ".jpg",
         .frames = {withSimilarity(q, 0.31 + 0.01 * i, 44 + i)},
         .chash = i < 2 ? "-" : ""});
  }
  // Taken once all items are in, because a z-score depends on the whole collection.
  const auto z = indexZ(engine(), q);

  auto out = search("kucing lucu");
  const Strings paths = pathsOf(out.results);
  // Nine items were added, and one of them, the copy found by its picture, disappears into the
  // first result.
  ASSERT_EQ(paths.size(), 8u);
  EXPECT_EQ(Strings(paths.begin(), paths.begin() + 3), (Strings{"/kucing lucu.jpg", "/t.jpg", "/o.jpg"}));
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = out.results[i];
    EXPECT_EQ(r.score, 1.0f);
    EXPECT_EQ(r.z, 9.9f);
    EXPECT_EQ(r.ts, -1);
    EXPECT_TRUE(r.byName);
    EXPECT_EQ(r.volume, volumeOne());
  }
  EXPECT_EQ(out.results[0].copies, 2);  // the copy found by the index folds into it
  // The word matches are not listed again, and "" and "-" fold nothing.
  EXPECT_EQ(Strings(paths.begin() + 3, paths.end()),
            (Strings{"/kucing.jpg", "/near3.jpg", "/near2.jpg", "/near1.jpg", "/near0.jpg"}));
  const auto& bonus = out.results[3];
  // One of the two query words matches, so the item gains half of the default bonus of 0.6, that
  // is 0.3.
  EXPECT_NEAR(*bonus.z, z.at(partial) + 0.5f * 0.6f, 1e-4);
  // Relies on ids being handed out one after another: `partial + 4` is near3, the strongest of the
  // group. The bonus is thus enough to carry the weakest hit past all four.
  EXPECT_LT(z.at(partial), z.at(partial + 4));  // it was last before its bonus
  EXPECT_FALSE(bonus.byName);
  for (size_t i = 4; i < out.results.size(); ++i) EXPECT_GE(*out.results[i - 1].z, *out.results[i].z);
  EXPECT_EQ(out.normalizedQuery, std::nullopt);
}

// An engine that reads the word texts and the looks ahead, from its build
// on, answers its first searches (which may come while they are read) and
// lists the looks as an engine whose texts were read by a search before.
TEST_F(EngineSearch, TextsAndLooksReadAheadAnswerTheFirstSearchesAsAfter) {
  const auto q = normalizedVec("pantai biru");
  // The hashes repeat after four items, so 1 and 5 share "h1" and 2 and 6 share "h2". The
  // comparison then covers the folding of copies as well as the order.
  for (int i = 1; i <= 6; ++i) {
    add({.path = "/pantai biru " + std::to_string(i) + ".jpg",
         .frames = {axisEmbedding(i)},
         .mtime = 100.0 + i,
         .chash = "h" + std::to_string(i % 4)});
  }
  // This item and the next each hold one of the two words, which brings the partial bonus into
  // play; the trashed one after them must show up in neither engine.
  add({.path = "/laut.jpg", .frames = {q}, .ocr = "di pantai"});
  add({.path = "/x.jpg", .frames = {axisEmbedding(9)}, .tags = {"Biru"}});
  add({.path = "/pantai lama.jpg", .frames = {axisEmbedding(10)}, .gone = true});
  // Besides the full text and its single words there is a word no item holds, so that query rests
  // on the index alone.
  const Strings queries = {"pantai biru", "pantai", "biru", "zebrakuda"};
  std::vector<Strings> expected;
  // The lists are collected from the fixture's engine before the second one exists, so its texts
  // have been read by ordinary searches.
  for (const std::string& query : queries) expected.push_back(pathsOf(search(query).results));
  ModelPaths models = test::generatedModels();
  models.textEncoder = test::modelsDir() / "extra/text_distinct.onnx";
  Engine::Options ahead = options;
  ahead.readAhead = true;
  // Opened on the same catalog, so item paths and looks can be compared directly. The searches
  // below start at once, without waiting for the reading ahead to finish.
  std::shared_ptr<Engine> other = Engine::create(catalogPath, models, ahead);
  other->index().setHubWeight(0);
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    EXPECT_EQ(pathsOf(other->search(queries[i], {}, 20, false).results), expected[i]);
  }
  // Guards against two empty lists passing as agreement.
  EXPECT_FALSE(expected[0].empty());
  EXPECT_EQ(other->looks().looks(), engine().looks().looks());
}

TEST_F(EngineSearch, WordMatchesBeyondTheLimitStillCountAsCopies) {
  const auto q = normalizedVec("pantai biru");
  for (int i = 1; i <= 4; ++i) {
    // Times fall from 9'999 to 9'996, so the numbering is also the order of the listing.
    add({.path = "/pantai biru " + std::to_string(i) + ".jpg",
         .frames = {axisEmbedding(i)},
         .mtime = 10'000.0 - i,
         .chash = "h" + std::to_string(i)});
  }
  // The oldest of five word matches, well past the limit of 3, yet it shares "h1" with the first
  // and must be counted there. Cutting the list before folding would report one copy instead of
  // two.
  add({.path = "/pantai biru copy.jpg", .frames = {axisEmbedding(9)}, .mtime = 1'000, .chash = "h1"});
  add({.path = "/picture.jpg", .frames = {q}});

  auto out = search("pantai biru", {}, 3);
  EXPECT_EQ(pathsOf(out.results), (Strings{"/pantai biru 1.jpg", "/pantai biru 2.jpg", "/pantai biru 3.jpg"}));
  EXPECT_EQ(out.results.at(0).copies, 2);
  EXPECT_TRUE(search("pantai biru", {}, 0).results.empty());
  EXPECT_TRUE(search("pantai biru", {}, -7).results.empty());
  // Four word matches and the picture make five; the sixth item is folded into the first.
  EXPECT_EQ(search("pantai biru", {}, kHuge).results.size(), 5u);
}

TEST_F(EngineSearch, AKindWordSearchesThatKindAndLooksDeeperIntoTheIndex) {
  const auto q = normalizedVec("kucing");
  for (int i = 0; i < 5; ++i) {
    // Similarities of 0.95 down to 0.91 put all five videos ahead of the photo at 0.8.
    add({.path = "/v" + std::to_string(i) + ".mp4",
         .kind = Kind::video,
         .frames = {withSimilarity(q, 0.95 - 0.01 * i, 50 + i)}});
  }
  add({.path = "/photo.jpg", .frames = {withSimilarity(q, 0.8, 56)}});

  // With a limit of 1 the engine must read past the five videos. If it took only as many index
  // hits as the limit and filtered by kind afterwards, the list would be empty.
  auto photos = search("foto kucing", {}, 1);
  EXPECT_EQ(pathsOf(photos.results), (Strings{"/photo.jpg"}));  // sixth in the index
  EXPECT_EQ(photos.kind, Kind::photo);
  // The media word is removed before embedding and the shortened text is reported. The score of
  // 0.8 below confirms that "kucing" alone was embedded.
  EXPECT_EQ(photos.normalizedQuery, "kucing");
  EXPECT_NEAR(*photos.results[0].score, 0.8f, 1e-4);

  auto any = search("kucing", {}, 1);
  EXPECT_EQ(pathsOf(any.results), (Strings{"/v0.mp4"}));
  EXPECT_EQ(any.kind, std::nullopt);
  EXPECT_EQ(any.results[0].ts, 0);

  auto videos = search("kucing", {.kind = Kind::video}, 2);
  EXPECT_EQ(pathsOf(videos.results), (Strings{"/v0.mp4", "/v1.mp4"}));

  // Here "foto" belongs to the phrase and does not ask for a kind, so the text is kept whole and
  // nothing is reported as changed.
  auto formal = search("foto formal");
  EXPECT_EQ(formal.kind, std::nullopt);
  EXPECT_EQ(formal.normalizedQuery, std::nullopt);
}

TEST_F(EngineSearch, TheVisualRoadAppliesSourceWindowAndLookFilters) {
  const auto q = normalizedVec("mobil merah");
  TextEncoder& text = EngineTestAccess::textEncoder(engine());
  add({.path = "/phone.jpg", .frames = {withSimilarity(q, 0.9, 60)}, .mtime = 2'000, .source = "phone"});
  add({.path = "/camera.jpg", .frames = {withSimilarity(q, 0.95, 61)}, .mtime = 3'000, .source = "camera"});
  add({.path = "/old.jpg", .frames = {withSimilarity(q, 0.85, 62)}, .volume = "v2", .mtime = 500});
  // Matches by its words, while its frame is the embedding of a logo phrase. It therefore leads
  // whenever the filters let it in, and it serves as the sure asset for the look filter.
  add({.path = "/mobil merah logo.jpg", .frames = {text.embed("a logo", false)}, .mtime = 4'000, .source = "screen"});
  struct Case {
    const char* what;
    Engine::Filters filters;
    int64_t limit;
    Strings paths;
  };
  // An empty source means no filter: the word match leads and the rest follow at 0.95, 0.9 and
  // 0.85. With the source "camera" and a limit of 1, the word match must be filtered out before it
  // can take the only place.
  const Case cases[] = {
      {"source", {.source = "phone"}, 20, {"/phone.jpg"}},
      {"empty source", {.source = ""}, 20, {"/mobil merah logo.jpg", "/camera.jpg", "/phone.jpg", "/old.jpg"}},
      {"window", {.from = 1'000, .to = 2'500}, 20, {"/phone.jpg"}},
      {"volume", {.volume = "v2"}, 20, {"/old.jpg"}},
      {"source keeps the word match out", {.source = "camera"}, 1, {"/camera.jpg"}},
  };
  for (const auto& c : cases) {
    auto out = search("mobil merah", c.filters, c.limit);
    Strings paths = pathsOf(out.results);
    EXPECT_EQ(paths, c.paths) << c.what;
  }
  // The look filter keeps exactly the items of that look, whatever the designed frames turn out to be.
  const auto assets = engine().looks().itemIDs(Look::asset);
  // The two looks divide the four items between them, so the real ones number four less the assets
  // and no item may fall outside both.
  for (Look look : {Look::asset, Look::real}) {
    auto out = search("mobil merah", {.look = look});
    for (const auto& r : out.results) EXPECT_EQ(assets.count(r.item.id) > 0, look == Look::asset);
    EXPECT_EQ(out.results.size(), look == Look::asset ? assets.size() : 4 - assets.size());
  }
  EXPECT_EQ(pathsOf(search("mobil merah", {.look = Look::asset}).results).at(0), "/mobil merah logo.jpg");
}

TEST_F(EngineSearch, ASpaceOnlyQueryGetsTheIndexHitsOfTheEmptyText) {
  // Embeds the empty text itself, which is what the query should come down to once its spaces are
  // trimmed; hence the score near 1 below.
  const auto q = vec("");
  add({.path = "/blank.jpg", .frames = {q}});
  add({.path = "/other.jpg", .frames = {axisEmbedding(70)}});
  // The language model is allowed, but this fixture has no server running, so there is no
  // understanding and the engine reports the model as not ready.
  auto out = search("   ", {}, 20, true);
  EXPECT_EQ(pathsOf(out.results).at(0), "/blank.jpg");
  EXPECT_NEAR(*out.results[0].score, 1.0f, 1e-4);
  EXPECT_EQ(out.normalizedQuery, std::nullopt);
  EXPECT_EQ(out.understanding, std::nullopt);
  EXPECT_TRUE(out.people.empty());
  EXPECT_GE(out.elapsed, 0);
  EXPECT_FALSE(out.llmReady);
}

TEST_F(EngineSearch, SlangThatChangesTheTextIsReportedAsTheNormalizedQuery) {
  // The frame is the embedding of the normalised word, so the score of 1 shows that the search
  // embeds "perempuan" and not the slang as typed.
  add({.path = "/p.jpg", .frames = {normalizedVec("cewe")}});
  EXPECT_EQ(search("cewe").normalizedQuery, "perempuan");
  EXPECT_NEAR(*search("cewe").results.at(0).score, 1.0f, 1e-4);
  // Changes of case and surrounding space alone are not worth reporting, so the field stays unset.
  EXPECT_EQ(search("  Kucing\t").normalizedQuery, std::nullopt);
}

// The understanding of a query from the stand-in server, or from the cache file.
class Understood : public EngineSearch {
 protected:
  void SetUp() override {
    // Both answers say "video" in the slot k, but only the first query contains that word. The
    // slots s, o, l, a, w and k fill an Understanding in that order.
    test::writeFile(dir / "data" / "llm_cache.json",
                    R"({"kucing main di video":{"s":"kucing","o":"","l":"","a":"bermain","w":"","k":"video"},)"
                    R"("kucing main":{"s":"kucing","o":"","l":"","a":"bermain","w":"","k":"video"}})");
    fake.spawn();
    options.languageModelPort = fake.port;
    options.understandingTimings = test::fast();
    // A test that asked before the server was ready could miss its answer, so the set-up stops
    // here if readiness does not come in time.
    ASSERT_TRUE(test::waitUntil([&] { return engine().understanding().ready(); }));
  }
  test::FakeLlama fake;
};

TEST_F(Understood, TheServerIsAskedOnlyWhenTheRequestAllowsItAndNeverForOneWordWithADigit) {
  fake.replies({chatAnswer(R"({"s":"pantai","o":"","l":"pantai","a":"","w":"","k":""})")});
  add({.path = "/p.jpg", .frames = {axisEmbedding(1)}});
  struct Case {
    const char* query;
    bool useLLM;
    size_t chats;  // in all, after this query
    bool understood;
  };
  // The count is cumulative, so the order of the rows matters. A single word with a digit is not
  // sent, but "pantai 2019" has two words and is. "Pantai  INDAH" leaves the count at 1, because
  // case and repeated spaces do not make it a new query and the earlier answer is reused.
  const Case cases[] = {
      {"pantai indah", false, 0, false}, {"2019", true, 0, false},         {"IMG_0042", true, 0, false},
      {"pantai indah", true, 1, true},   {"Pantai  INDAH", true, 1, true}, {"pantai 2019", true, 2, true},
  };
  for (const auto& c : cases) {
    auto out = search(c.query, {}, 20, c.useLLM);
    EXPECT_EQ(fake.chats(), c.chats) << c.query;
    EXPECT_EQ(out.understanding.has_value(), c.understood) << c.query;
    EXPECT_TRUE(out.llmReady);
  }
  EXPECT_EQ(search("pantai indah").understanding, (U{"pantai", "", "pantai", "", "", ""}));
  // What the server said is pruned against the query: slots the text does not
  // support are emptied, and with none left the normalised text stands in.
  EXPECT_EQ(search("foto indah", {}, 20, true).understanding, (U{"indah", "", "", "", "", ""}));
  // Only "foto indah" added a chat after the table; the repeated "pantai indah" was answered from
  // the cache.
  EXPECT_EQ(fake.chats(), 3u);
}

TEST_F(Understood, ACachedKindCountsOnlyWhenTheQueryNamesAMedium) {
  add({.path = "/p.jpg", .frames = {axisEmbedding(1)}});
  add({.path = "/v.mp4", .kind = Kind::video, .frames = {axisEmbedding(2)}});
  // The text says "video", so the cached kind takes effect and the photo is left out.
  auto named = search("kucing main di video");
  EXPECT_EQ(named.kind, Kind::video);
  EXPECT_EQ(pathsOf(named.results), (Strings{"/v.mp4"}));
  auto unnamed = search("kucing main");
  EXPECT_EQ(unnamed.kind, std::nullopt);
  EXPECT_EQ(unnamed.results.size(), 2u);
  // The kind slot stays visible in the understanding even though it did not narrow the search, so
  // callers must read the kind of the outcome and not this slot.
  EXPECT_EQ(unnamed.understanding, (U{"kucing", "", "", "bermain", "", "video"}));
  EXPECT_EQ(fake.chats(), 0u);
}

TEST_F(Understood, ASceneWithAPersonIsEmbeddedAsItsCanonicalSentence) {
  // The server offers more than the query says. "taman kota" is kept because the query has
  // "taman", but "malam" has no support in it and is emptied.
  fake.replies({chatAnswer(R"({"s":"perempuan","o":"berhijab","l":"taman kota","a":"","w":"malam","k":""})")});
  // Built from the slots as subject, description, "di" and place. It differs from the normalised
  // query only by "kota", so the two stored frames can tell which text was embedded.
  const std::string canonical = "perempuan berhijab di taman kota";
  const auto normalized = engine().normalizer().normalize("cewe berhijab di taman");
  ASSERT_EQ(normalized, "perempuan berhijab di taman");
  add({.path = "/canonical.jpg", .frames = {vec(canonical)}});
  add({.path = "/normalized.jpg", .frames = {vec(normalized)}});
  add({.path = "/other.jpg", .frames = {axisEmbedding(3)}});

  auto out = search("cewe berhijab di taman", {}, 20, true);
  EXPECT_EQ(out.understanding, (U{"perempuan", "berhijab", "taman kota", "", "", ""}));  // no night in the query
  EXPECT_EQ(out.normalizedQuery, canonical);
  // Keyed by path so that the checks do not depend on rank; at() throws if either item is missing
  // from the results.
  std::map<std::string, float> scores;
  for (const auto& r : out.results) scores[r.item.relativePath] = *r.score;
  EXPECT_NEAR(scores.at("/canonical.jpg"), 1.0f, 1e-4);
  // Staying below 0.99 proves that the canonical sentence, and not the normalised query, was
  // embedded; otherwise this item would have the score of 1.
  EXPECT_LT(scores.at("/normalized.jpg"), 0.99f);
}

}  // namespace
}  // namespace quorvin
