// The word match of the search (itemsMatchingAny) pinned on designed rows, and
// checked against the plain statement it answers for on generated rows.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "catalog/ItemStore.h"
#include "catalog/OrganiserStore.h"
#include "catalog/TrashStore.h"
#include "platform/UnicodeText.h"
#include "support/CatalogFixture.h"

namespace quorvin::test {
namespace {

using Kind = Catalog::Kind;
using Found = std::vector<std::pair<std::string, int64_t>>;  // name, words matched

class CatalogWordMatch : public CatalogFixture {
 protected:
  CatalogWordMatch() {
    // Paths: lower() folds A-Z only, so "É" stays as it is.
    row("upper-path", {.path = "/Foto/LIBURAN_Bali.JPG", .mtime = 10});
    row("accent-path", {.path = "/Café/été.jpg", .mtime = 11});
    row("accent-upper", {.path = "/ÉTÉ.jpg", .mtime = 12});
    // "%" and "_" in a word stand for any text and any one character.
    row("percent", {.path = "/100%_done.jpg", .mtime = 13});
    row("hundred", {.path = "/100x.jpg", .mtime = 14});
    row("underscore", {.path = "/a_b.jpg", .mtime = 15});
    row("axb", {.path = "/axb.jpg", .mtime = 16});
    // Text and transcript match where a word begins them or follows a space.
    row("ocr-after-space", {.path = "/o1.jpg", .mtime = 20, .ocr = "kota bandung"});
    row("ocr-start", {.path = "/o2.jpg", .mtime = 21, .ocr = "BANDUNG"});
    row("ocr-newline", {.path = "/o3.jpg", .mtime = 22, .ocr = "foo\nbandung"});
    row("ocr-dash", {.path = "/o4.jpg", .mtime = 23, .ocr = "a-bandung"});
    row("ocr-accent", {.path = "/o5.jpg", .mtime = 24, .ocr = "Ésta casa"});
    row("speech",
        {.path = "/s1.mov", .kind = Kind::video, .mtime = 30, .duration = 4, .speech = "di pantai kuta  ramai"});
    row("speech-inner", {.path = "/s2.mov", .kind = Kind::video, .mtime = 31, .duration = 4, .speech = "xpantai"});
    // Tags and places match anywhere, after lower().
    row("tag", {.path = "/t1.jpg", .mtime = 40});
    catalog.organiser().addTag("Pantai", {ids_["tag"]});
    row("tag-accent", {.path = "/t2.jpg", .mtime = 41});
    catalog.organiser().addTag("ÉCOLE", {ids_["tag-accent"]});
    catalog.organiser().addTag("zz", {ids_["tag-accent"]});
    row("place", {.path = "/p1.jpg", .mtime = 50, .place = "Pantai Kuta"});
    row("other", {.path = "/bandung.pdf", .kind = Kind::other, .mtime = 60});
    row("gone", {.path = "/bandung-gone.jpg", .mtime = 70, .gone = true});
    row("phone", {.path = "/bandung.mov", .kind = Kind::video, .mtime = 80, .duration = 3, .source = "phone"});
    row("all-three", {.path = "/kuta/bandung.jpg", .mtime = 5, .ocr = "pantai"});
  }

  void row(const std::string& name, const ItemRow& r) { ids_[name] = add(r); }

  Found found(const std::vector<std::string>& words, const std::optional<Kind>& kind = std::nullopt,
              int64_t limit = 100, const std::optional<std::string>& source = std::nullopt) {
    return foundIn(catalog, words, kind, limit, source);
  }

  Found foundIn(Catalog& on, const std::vector<std::string>& words, const std::optional<Kind>& kind, int64_t limit,
                const std::optional<std::string>& source) {
    Found out;
    for (const auto& m : on.itemsMatchingAny(words, kind, limit, source)) {
      std::string name = "?";
      for (const auto& [n, id] : ids_) {
        if (id == m.item.id) name = n;
      }
      out.emplace_back(name, m.matched);
    }
    return out;
  }

  std::map<std::string, int64_t> ids_;
};

TEST_F(CatalogWordMatch, PinnedResults) {
  struct Case {
    std::vector<std::string> words;
    std::optional<Kind> kind;
    int64_t limit;
    std::optional<std::string> source;
    Found expected;
  } cases[] = {
      // Case.
      {{"liburan"}, {}, 100, {}, {{"upper-path", 1}}},
      {{"LIBURAN"}, {}, 100, {}, {{"upper-path", 1}}},
      {{"bali.jpg"}, {}, 100, {}, {{"upper-path", 1}}},
      // Accents: the word is lower-cased in full, stored text in A-Z only.
      {{"CAFÉ"}, {}, 100, {}, {{"accent-path", 1}}},
      {{"été"}, {}, 100, {}, {{"accent-path", 1}}},
      {{"ÉTÉ"}, {}, 100, {}, {{"accent-path", 1}}},
      {{"Ésta"}, {}, 100, {}, {}},
      {{"école"}, {}, 100, {}, {}},
      {{"cole"}, {}, 100, {}, {{"tag-accent", 1}}},
      // Wildcards.
      {{"100%"}, {}, 100, {}, {{"hundred", 1}, {"percent", 1}}},
      {{"100%_d"}, {}, 100, {}, {{"percent", 1}}},
      {{"a_b"}, {}, 100, {}, {{"ocr-dash", 1}, {"axb", 1}, {"underscore", 1}, {"all-three", 1}}},
      {{"o_.jpg"},
       {},
       100,
       {},
       {{"ocr-accent", 1}, {"ocr-dash", 1}, {"ocr-newline", 1}, {"ocr-start", 1}, {"ocr-after-space", 1}}},
      {{"%"}, {}, 3, {}, {{"phone", 1}, {"place", 1}, {"tag-accent", 1}}},
      {{"_"}, Kind::video, 100, {}, {{"phone", 1}, {"speech-inner", 1}, {"speech", 1}}},
      // Text padding: start of text or after a space, not after a newline or dash.
      {{"bandung"}, {}, 100, {}, {{"phone", 1}, {"ocr-start", 1}, {"ocr-after-space", 1}, {"all-three", 1}}},
      {{"dung"}, {}, 100, {}, {{"phone", 1}, {"all-three", 1}}},
      {{"kota band"}, {}, 100, {}, {{"ocr-after-space", 1}}},
      {{"kuta  ramai"}, {}, 100, {}, {{"speech", 1}}},
      {{"ramai"}, {}, 100, {}, {{"speech", 1}}},
      // Tags and places anywhere in them.
      {{"antai"}, {}, 100, {}, {{"place", 1}, {"tag", 1}}},
      {{"pantai"}, {}, 100, {}, {{"place", 1}, {"tag", 1}, {"speech", 1}, {"all-three", 1}}},
      {{"zz"}, {}, 100, {}, {{"tag-accent", 1}}},
      // Several words: most matched first, then newest; a word counts once per item.
      {{"kuta", "pantai", "bandung"},
       {},
       100,
       {},
       {{"all-three", 3},
        {"place", 2},
        {"speech", 2},
        {"phone", 1},
        {"tag", 1},
        {"ocr-start", 1},
        {"ocr-after-space", 1}}},
      {{"pantai", "pantai"}, {}, 2, {}, {{"place", 2}, {"tag", 2}}},
      {{"kuta", "pantai", "bandung"}, {}, 2, {}, {{"all-three", 3}, {"place", 2}}},
      // Kinds and sources; without a kind never other files; the trash never.
      {{"bandung"}, Kind::other, 100, {}, {{"other", 1}}},
      {{"bandung"}, Kind::video, 100, {}, {{"phone", 1}}},
      {{"bandung"}, Kind::photo, 100, {}, {{"ocr-start", 1}, {"ocr-after-space", 1}, {"all-three", 1}}},
      {{"bandung"}, {}, 100, "phone", {{"phone", 1}}},
      {{"bandung"}, {}, 100, "", {{"phone", 1}, {"ocr-start", 1}, {"ocr-after-space", 1}, {"all-three", 1}}},
      {{"gone"}, {}, 100, {}, {}},
      {{"nothing"}, {}, 100, {}, {}},
      {{}, {}, 100, {}, {}},
  };
  // The texts read ahead on a connection of their own answer the same.
  Catalog readAhead(catalog.path());
  readAhead.prepareWordRows();
  for (const Case& c : cases) {
    EXPECT_EQ(found(c.words, c.kind, c.limit, c.source), c.expected)
        << (c.words.empty() ? "-" : c.words[0]) << " limit " << c.limit;
    EXPECT_EQ(foundIn(readAhead, c.words, c.kind, c.limit, c.source), c.expected)
        << "read ahead: " << (c.words.empty() ? "-" : c.words[0]) << " limit " << c.limit;
  }
}

// Read ahead in shares of the ids, one connection each, the texts of items
// far apart in id answer as those the first match reads itself.
TEST_F(CatalogWordMatch, TextsReadAheadInSharesAnswerAsReadByTheMatch) {
  for (int64_t id : {100000, 200001, 300002}) {
    A::run(catalog,
           "INSERT INTO items(id, volume_uuid, rel_path, name, kind, mtime, size, indexed_at) "
           "VALUES(?, 'v1', ?, 'x.jpg', 'photo', ?, 1, 0)",
           {id, "/jauh/" + std::to_string(id) + "/pantai.jpg", double(id)});
  }
  Catalog readAhead(catalog.path());
  readAhead.prepareWordRows();
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"pantai"}, {"jauh"}, {"kuta", "bandung"}, {"200001"}, {"%"}}) {
    SCOPED_TRACE(words[0]);
    const Found expected = found(words, {}, 100);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(foundIn(readAhead, words, {}, 100, {}), expected);
  }
  EXPECT_EQ(foundIn(readAhead, {"jauh"}, {}, 100, {}).size(), 3u);
}

// A match that comes while the texts are being read ahead waits for that read
// (it holds at its start here, behind the catalog's lock) and answers as a
// match after it does, for one word, several, a pattern and none found.
TEST_F(CatalogWordMatch, AMatchDuringTheReadAheadAnswersAsOneAfterIt) {
  const std::vector<std::vector<std::string>> queries = {
      {"pantai"}, {"kuta", "bandung"}, {"b_ndung"}, {"ÉTÉ"}, {"zebrakuda"}};
  Catalog fresh(catalog.path());
  std::vector<Found> during(queries.size());
  std::thread read;
  std::thread match;
  {
    std::unique_lock held(A::lock(fresh));
    read = std::thread([&] { fresh.prepareWordRows(); });
    while (!A::wordsBeingRead(fresh)) std::this_thread::yield();
    match = std::thread([&] {
      for (size_t q = 0; q < queries.size(); ++q) during[q] = foundIn(fresh, queries[q], {}, 100, {});
    });
    // Time for the match to reach its wait (one that comes later answers the same).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  read.join();
  match.join();
  for (size_t q = 0; q < queries.size(); ++q) {
    SCOPED_TRACE(queries[q][0]);
    EXPECT_EQ(during[q], foundIn(fresh, queries[q], {}, 100, {}));
    EXPECT_EQ(during[q], found(queries[q]));
  }
  EXPECT_FALSE(during[0].empty());
  EXPECT_TRUE(during.back().empty());
}

// Matches that arrive while a scan of the texts runs share the next one, and
// each gets exactly the answer it gets alone: other words, kinds, a source
// and limits, one that finds nothing and one that holds in every row. The
// first scan is held until the others wait; the texts are walked in blocks
// of a few rows and in blocks larger than the catalog.
TEST_F(CatalogWordMatch, MatchesScannedTogetherAnswerEachAsAlone) {
  struct Ask {
    std::vector<std::string> words;
    std::optional<Kind> kind;
    int64_t limit;
    std::optional<std::string> source;
  };
  const std::vector<Ask> asks = {
      {{"kuta", "pantai", "bandung"}, {}, 100, {}},  // alone in the held scan
      {{"pantai"}, {}, 2, {}},
      {{"b_ndung"}, Kind::photo, 100, {}},
      {{"zebrakuda"}, {}, 100, {}},
      {{"%"}, {}, 100, {}},
      {{"bandung"}, {}, 100, "phone"},
      {{"ÉTÉ", "a_b", "o_.jpg"}, {}, 4, {}},
      {{"_"}, Kind::video, 100, {}},
  };
  // Texts that are not plain UTF-8 go to LIKE: blocks of three rows hold
  // them or not.
  row("not-plain", {.path = "/np/b\xC3.jpg", .mtime = 6, .ocr = "kuta \xFF pantai"});
  const int64_t live = A::count(catalog, "SELECT count(*) FROM items WHERE gone_at IS NULL AND kind <> 'other'");
  for (size_t blockRows : {size_t{3}, size_t{4096}}) {
    SCOPED_TRACE(blockRows);
    Catalog shared(catalog.path());
    A::wordScanBlockRows(shared, blockRows);
    auto ask = [&](const Ask& a) { return foundIn(shared, a.words, a.kind, a.limit, a.source); };
    std::vector<Found> alone;
    for (const Ask& a : asks) alone.push_back(ask(a));

    std::vector<size_t> scans;  // matches per scan, one scan after the other
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    A::onWordScan(shared, [&](size_t matches) {
      scans.push_back(matches);
      if (scans.size() > 1) return;
      held.store(true);
      while (!released.load()) std::this_thread::yield();
    });
    std::vector<Found> together(asks.size());
    std::vector<std::thread> threads;
    threads.emplace_back([&] { together[0] = ask(asks[0]); });
    while (!held.load()) std::this_thread::yield();
    for (size_t a = 1; a < asks.size(); ++a) threads.emplace_back([&, a] { together[a] = ask(asks[a]); });
    while (A::wordMatchesWaiting(shared) < asks.size() - 1) std::this_thread::yield();
    released.store(true);
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(scans, (std::vector<size_t>{1, asks.size() - 1}));
    for (size_t a = 0; a < asks.size(); ++a) {
      SCOPED_TRACE(asks[a].words[0]);
      EXPECT_EQ(together[a], alone[a]);
      EXPECT_EQ(alone[a], found(asks[a].words, asks[a].kind, asks[a].limit, asks[a].source));
    }
    EXPECT_EQ(together[0].front(), (Found::value_type{"all-three", 3}));
    EXPECT_THAT(together[0], testing::Contains(Found::value_type{"not-plain", 2}));
    EXPECT_TRUE(together[3].empty());
    EXPECT_EQ(static_cast<int64_t>(together[4].size()), live);
  }
}

// The texts read ahead while the file is checked are kept only when no
// connection wrote to the file between the read and the catalog's use of
// them; kept or read again, they answer as the file stands, before and after
// later writes through the catalog.
TEST_F(CatalogWordMatch, TextsReadAheadAreKeptOnlyWhileTheFileIsUnchangedSince) {
  const std::filesystem::path file = catalog.path();
  auto byOther = [&](const std::string& sql) { writeByOther(file.string(), sql); };
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    bool kept;
  } cases[] = {
      {"nothing written", [] {}, true},
      {"a row written",
       [&] { byOther("UPDATE items SET ocr='pantai lain' WHERE id=" + std::to_string(ids_["hundred"])); }, false},
      {"a row added",
       [&] {
         byOther("INSERT INTO items(volume_uuid, rel_path, name, kind, mtime, size, indexed_at) "
                 "VALUES('v1', '/tambah/pantai.jpg', 'pantai.jpg', 'photo', 95, 1, 1)");
       },
       false},
  };
  const std::vector<std::vector<std::string>> queries = {{"pantai"}, {"kuta", "bandung"}, {"b_ndung"}, {"lain"}};
  auto expectAsRead = [&](Catalog& opened, const std::string& when) {
    Catalog reference(file);
    for (const auto& words : queries) {
      EXPECT_EQ(foundIn(opened, words, {}, 100, {}), foundIn(reference, words, {}, 100, {})) << when << ": " << words[0];
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Catalog::CountsAhead ahead(file);
    ahead.waitWords();
    c.meanwhile();
    Catalog opened(file);
    EXPECT_EQ(A::adoptWordRows(opened, ahead), c.kept);
    opened.prepareWordRows(&ahead);
    expectAsRead(opened, "opened");
    // Later writes through the catalog: a rename, a new text, a tag, the trash, a new item.
    opened.trash().moveItem(ids_["upper-path"], std::string("/pantai/") + c.what + ".jpg");
    opened.items().setSpeech(ids_["speech-inner"], "lain");
    opened.organiser().addTag("bandung-lagi", {ids_["axb"]});
    opened.trash().markTrashed({ids_["place"]});
    opened.items().upsertItem({.volumeUUID = "v1", .relativePath = std::string("/later/pantai-") + c.what,
                               .kind = Kind::photo, .mtime = 99, .size = 1});
    expectAsRead(opened, "then written");
    opened.trash().restore(ids_["place"]);
    opened.organiser().removeTag("bandung-lagi", std::nullopt);
  }
}

// Read by the first match, or ahead of it (twice: the second read keeps the
// first), the texts follow every later write.
TEST_F(CatalogWordMatch, FollowsEveryWrite) {
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read ahead" : "read by the first match");
    Catalog fresh(catalog.path());
    if (ahead) {
      fresh.prepareWordRows();
      fresh.prepareWordRows();
    }
    EXPECT_EQ(foundIn(fresh, {"pantai"}, {}, 1, {}), (Found{{"place", 1}}));
  }
  catalog.prepareWordRows();
  EXPECT_EQ(found({"pantai"}, {}, 1), (Found{{"place", 1}}));
  // A rename, a new tag, a new text, the trash and a new item are all seen.
  catalog.trash().moveItem(ids_["upper-path"], "/pantai/x.jpg");
  catalog.organiser().addTag("pantai-lagi", {ids_["hundred"]});
  catalog.items().setSpeech(ids_["speech-inner"], "pantai");
  catalog.trash().markTrashed({ids_["place"]});
  catalog.organiser().removeTag("Pantai", std::nullopt);
  row("new", {.path = "/n/pantai.jpg", .mtime = 90});
  EXPECT_EQ(
      found({"pantai"}),
      (Found{{"new", 1}, {"speech-inner", 1}, {"speech", 1}, {"hundred", 1}, {"upper-path", 1}, {"all-three", 1}}));
  catalog.trash().restore(ids_["place"]);
  test::deleteItem(catalog, "v1", "/n/pantai.jpg");
  EXPECT_EQ(found({"pantai"}, {}, 2), (Found{{"place", 1}, {"speech-inner", 1}}));
  // A write rolled back leaves the rows as they were.
  EXPECT_THROW(A::transaction(catalog,
                              [&] {
                                catalog.items().setSpeech(ids_["speech"], "");
                                EXPECT_EQ(found({"pantai"}, {}, 3).size(), 3u);
                                throw Catalog::CatalogError("undo");
                              }),
               Catalog::CatalogError);
  EXPECT_EQ(found({"kuta"}), (Found{{"place", 1}, {"speech", 1}, {"all-three", 1}}));
  // A write through another connection is seen too.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(catalog.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE items SET place='' WHERE place='Pantai Kuta'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(found({"kuta"}), (Found{{"speech", 1}, {"all-three", 1}}));
  // A renamed tag, a row replaced in place, and every row deleted at once.
  catalog.organiser().renameTag("zz", "kutang");
  EXPECT_EQ(found({"kuta"}), (Found{{"tag-accent", 1}, {"speech", 1}, {"all-three", 1}}));
  A::run(catalog,
         "INSERT OR REPLACE INTO items(volume_uuid, rel_path, name, kind, mtime, size, indexed_at) "
         "VALUES('v1', '/kuta/bandung.jpg', 'bandung.jpg', 'photo', 1, 1, 0)");
  EXPECT_EQ(
      found({"pantai", "kuta"}),
      (Found{{"speech", 2}, {"tag-accent", 1}, {"speech-inner", 1}, {"hundred", 1}, {"upper-path", 1}, {"?", 1}}));
  A::run(catalog, "DELETE FROM items");
  EXPECT_EQ(found({"kuta"}), Found{});
}

// The statement the word match answers for, run on the same connection.
Found referenceMatch(Catalog& catalog, const std::map<int64_t, std::string>& names,
                     const std::vector<std::string>& words, int64_t limit) {
  std::string terms;
  std::vector<Catalog::Value> values;
  for (const std::string& word : words) {
    std::string w = lowercased(word);
    if (!terms.empty()) terms += " + ";
    terms +=
        "CASE WHEN (lower(rel_path) LIKE ? OR ' ' || ocr || ' ' LIKE ? OR ' ' || speech || ' ' LIKE ? OR EXISTS "
        "(SELECT 1 FROM item_tags t WHERE t.item_id = items.id AND lower(t.tag) LIKE ?) OR lower(place) LIKE ?) THEN 1 "
        "ELSE 0 END";
    for (const std::string& pattern : {"%" + w + "%", "% " + w + "%", "% " + w + "%", "%" + w + "%", "%" + w + "%"}) {
      values.emplace_back(pattern);
    }
  }
  values.emplace_back(limit);
  return A::query(catalog,
                  "SELECT id, (" + terms +
                      ") AS m FROM items WHERE gone_at IS NULL AND kind <> 'other' AND m > 0 ORDER BY m DESC, mtime "
                      "DESC LIMIT ?",
                  values, [&](const A::Row& r) { return std::make_pair(names.at(r.integer(0)), r.integer(1)); });
}

using CatalogWordMatchAnyRows = CatalogFixture;

// Rows of random texts over the pieces, then random queries, each checked
// against the plain statement.
struct RandomRows {
  const char* name;
  std::vector<std::string> pieces;
  int pathPieces;  // at most, per path
  int mostWords;   // per query
  int wordPieces;  // at most, per word
  int queries;
};

TEST_F(CatalogWordMatchAnyRows, AgreesWithThePlainStatement) {
  const RandomRows cases[] = {
      // Short texts over a small alphabet (case, accents, wildcard characters,
      // spaces) so that words match often and in every column.
      {"short texts", {"a", "B", "é", "É", "%", "_", " ", "ab", "ba", "\n", "-", "ü"}, 6, 3, 3, 200},
      // Long paths of plain letters: many hits of each word in one row, words
      // across the scan's 32-byte steps, and more words than one pass holds.
      {"long texts, many words", {"a", "b", "ab", "ba", "c", " ", "aab", "Ab"}, 60, 70, 4, 30},
  };
  // Blocks of a few rows: the scan's walk over blocks is checked too.
  A::wordScanBlockRows(catalog, 7);
  // Each step of the needle search this processor has, and one byte at a time.
  std::vector<size_t> widths = {1};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) widths.push_back(32);
  if (__builtin_cpu_supports("avx512bw")) widths.push_back(64);
#endif
  for (size_t width : widths)
    for (const RandomRows& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", steps of " + std::to_string(width) + " bytes");
      A::widestWordScan(width);
      A::run(catalog, "DELETE FROM items");
      std::mt19937 random(27);
      auto text = [&](int most) {
        std::string t;
        for (int n = static_cast<int>(random() % (most + 1)); n > 0; --n) t += c.pieces[random() % c.pieces.size()];
        return t;
      };
      std::map<int64_t, std::string> names;
      A::exec(catalog, "PRAGMA synchronous=OFF");
      for (int i = 0; i < 300; ++i) {
        ItemRow r{.path = "/" + text(c.pathPieces) + std::to_string(i),
                  .kind = i % 7 == 0 ? Kind::video : Kind::photo,
                  .mtime = static_cast<double>(1000 + i % 40),
                  .ocr = text(8),
                  .speech = text(8),
                  .place = text(4),
                  .gone = i % 11 == 0};
        int64_t id = add(r);
        names[id] = r.path;
        if (i % 3 == 0) catalog.organiser().addTag(text(4) + "t", {id});
      }
      for (int q = 0; q < c.queries; ++q) {
        std::vector<std::string> words;
        for (int n = 1 + static_cast<int>(random() % c.mostWords); n > 0; --n) words.push_back(text(c.wordPieces));
        const int64_t limit = q % 5 == 0 ? 5 : 1000;
        Found expected = referenceMatch(catalog, names, words, limit);
        Found got;
        for (const auto& m : catalog.itemsMatchingAny(words, std::nullopt, limit, std::nullopt)) {
          got.emplace_back(names.at(m.item.id), m.matched);
        }
        ASSERT_EQ(got, expected) << "query " << q;
      }
    }
  A::widestWordScan(64);
}

}  // namespace
}  // namespace quorvin::test
