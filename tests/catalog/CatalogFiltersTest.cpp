// Item filters, lookups, counts, the frame stream and the back-fill work lists
// on a real catalog file.
#include <gmock/gmock.h>

#include <cmath>
#include <limits>
#include <set>

#include "catalog/ItemStore.h"
#include "catalog/ReportStore.h"
#include "catalog/TrashStore.h"
#include "support/CatalogFixture.h"

namespace quorvin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Kind = Catalog::Kind;

// A family name is matched exactly, case included. Other text is taken as one extension: whatever
// is not a letter or a number is dropped, the rest is lower-cased, and if nothing is left the
// condition becomes 1=1, which lets every row through.
TEST(CatalogFormats, ConditionsForFamiliesOtherAndSingleExtensions) {
  const auto& families = ItemStore::formatFamilies();
  // The sizes pin the family tables, so adding or dropping an extension in one of these four has
  // to be matched here.
  EXPECT_EQ(families.at("doc").size(), 18u);
  EXPECT_EQ(families.at("archive").size(), 11u);
  EXPECT_EQ(families.at("audio").size(), 8u);
  EXPECT_EQ(families.at("design").size(), 16u);

  // The condition is compared as exact SQL text. For "x' OR 1=1 --" the quote, spaces, equals sign
  // and dashes go, leaving xOR11 and then xor11, so user text can't close the quoted pattern it is
  // put into.
  struct Case {
    std::string format, condition;
  } cases[] = {
      {"audio",
       "(kind='other' AND (lower(name) LIKE '%.mp3' OR lower(name) LIKE '%.wav' OR lower(name) LIKE '%.aac' OR "
       "lower(name) LIKE '%.m4a' OR lower(name) LIKE '%.flac' OR lower(name) LIKE '%.ogg' OR lower(name) LIKE '%.aiff' "
       "OR lower(name) LIKE '%.wma'))"},
      {"Doc", "lower(name) LIKE '%.doc'"},  // not a family name: one extension
      {".JPG", "lower(name) LIKE '%.jpg'"},
      {"x' OR 1=1 --", "lower(name) LIKE '%.xor11'"},
      {"%_", "1=1"},
      {"!!", "1=1"},
      {"", "1=1"},
      {"ÄRW", "lower(name) LIKE '%.ärw'"},
      {"mp\u0663", "lower(name) LIKE '%.mp\u0663'"},  // an Arabic-Indic digit is a number
  };
  for (const Case& c : cases) EXPECT_EQ(ItemStore::formatCondition(c.format), c.condition) << c.format;

  // "other" is the complement of the families: the kind must be other and no family extension may
  // match. rfind with position 0 can match just at the start, so this is a prefix test.
  std::string other = ItemStore::formatCondition("other");
  EXPECT_EQ(other.rfind("(kind='other' AND NOT (", 0), 0u);
  // The search text includes both quotes, so a longer extension with the same beginning can't
  // stand in for a shorter one that is missing.
  for (const auto& [family, extensions] : families) {
    for (const auto& ext : extensions) EXPECT_THAT(other, ::testing::HasSubstr("'%." + ext + "'")) << ext;
  }
}

// One optional per argument of itemIDs, in the same order. Each defaults to nullopt, meaning the
// criterion is not given, so a case can name just the ones it sets.
struct Filter {
  std::optional<double> from = std::nullopt, to = std::nullopt;
  std::optional<std::string> volume = std::nullopt;
  std::optional<Catalog::DurationRange> duration = std::nullopt;
  std::optional<std::string> place = std::nullopt, format = std::nullopt;
};

class CatalogFilter : public CatalogFixture {
 protected:
  // Runs the filter and turns the ids into paths, which the cases can spell out. A nullopt result
  // is kept apart from an empty set: the first means that no criterion was given, the second that
  // nothing passed.
  std::optional<std::set<std::string>> pathsPassing(const Filter& f) {
    auto ids = catalog.items().itemIDs(f.from, f.to, f.volume, f.duration, f.place, f.format);
    if (!ids) return std::nullopt;
    std::set<std::string> paths;
    // Passing true lets trashed items through this second lookup. If the filter wrongly returned
    // one, it would show up in the set instead of being dropped here unnoticed.
    for (const auto& item : catalog.items().items(std::vector<int64_t>(ids->begin(), ids->end()), true)) {
      paths.insert(item.relativePath);
    }
    return paths;
  }
};

TEST_F(CatalogFilter, FormatFamiliesAndExtensions) {
  // The upper-case /B.PDF checks that names are compared without regard to case, and /noext that a
  // name without an extension counts as "other".
  for (const char* p : {"/a.pdf", "/B.PDF", "/c.zip", "/d.mp3", "/e.psd", "/f.xyz", "/noext"}) {
    add({.path = p, .kind = Kind::other});
  }
  add({.path = "/g.JPG"});
  add({.path = "/h.doc"});  // a photo named .doc
  // Has a matching extension, so its absence from the "doc", "PDF" and "!!" results shows that the
  // filter itself leaves out the trash.
  add({.path = "/gone.pdf", .kind = Kind::other, .gone = true});
  using Set = std::set<std::string>;
  // "doc" is the family and skips the photo /h.doc, while "Doc" is a plain extension and finds
  // just that photo. "!!" still counts as a given format, so it yields all live items and not
  // nullopt.
  struct Case {
    std::string format;
    Set paths;
  } cases[] = {
      {"doc", {"/a.pdf", "/B.PDF"}},
      {"archive", {"/c.zip"}},
      {"audio", {"/d.mp3"}},
      {"design", {"/e.psd"}},
      {"other", {"/f.xyz", "/noext"}},
      {"Doc", {"/h.doc"}},
      {"jpg", {"/g.JPG"}},
      {"PDF", {"/a.pdf", "/B.PDF"}},
      {"!!", {"/a.pdf", "/B.PDF", "/c.zip", "/d.mp3", "/e.psd", "/f.xyz", "/noext", "/g.JPG", "/h.doc"}},
  };
  for (const Case& c : cases) EXPECT_EQ(pathsPassing({.format = c.format}), c.paths) << c.format;
}

TEST_F(CatalogFilter, CriteriaCombine) {
  // Items refer to a volume row by foreign key, so v2 has to exist before anything is added to it.
  addVolume("v2");
  add({.path = "/p100", .mtime = 100, .place = "Bandung, Jawa Barat"});
  add({.path = "/p200", .volume = "v2", .mtime = 200, .place = "Jawa Barat"});
  // Ends in the searched place but without the ", " before it, so neither the exact nor the ending
  // search may return it.
  add({.path = "/p300", .mtime = 300, .place = "XJawa Barat"});
  add({.path = "/v10", .kind = Kind::video, .mtime = 150, .duration = 10});
  add({.path = "/v30", .kind = Kind::video, .volume = "v2", .mtime = 250, .duration = 30});
  add({.path = "/v0", .kind = Kind::video, .mtime = 250, .duration = 0});
  add({.path = "/vfail", .kind = Kind::video, .mtime = 250, .duration = -1});
  // A photo with a duration inside the tested ranges. It is missing from their results because a
  // duration criterion takes videos alone.
  add({.path = "/photo-dur", .mtime = 250, .duration = 12});
  // Its time and place would satisfy several cases below, were it not in the trash.
  add({.path = "/gone", .mtime = 200, .place = "Jawa Barat", .gone = true});
  using Set = std::set<std::string>;
  using DR = Catalog::DurationRange;
  // The time bounds include their ends, while a duration range includes its start and excludes its
  // end: {10, 30} takes /v10 and leaves /v30. A place starting with ", " matches that ending or
  // the whole place without the comma, hence both /p100 and /p200.
  struct Case {
    std::string name;
    Filter filter;
    std::optional<Set> paths;
  } cases[] = {
      {"nothing given", {}, std::nullopt},
      {"only empty texts", {.volume = "", .place = "", .format = ""}, std::nullopt},
      {"from, inclusive", {.from = 250}, Set{"/p300", "/v30", "/v0", "/vfail", "/photo-dur"}},
      {"to, inclusive", {.to = 150}, Set{"/p100", "/v10"}},
      {"from and to", {.from = 150, .to = 200}, Set{"/p200", "/v10"}},
      {"volume", {.volume = "v2"}, Set{"/p200", "/v30"}},
      {"exact place", {.place = "Jawa Barat"}, Set{"/p200"}},
      {"place ending", {.place = ", Jawa Barat"}, Set{"/p100", "/p200"}},
      {"duration half-open", {.duration = DR{10, 30}}, Set{"/v10"}},
      {"duration leaves out 0 and -1", {.duration = DR{-5, 100}}, Set{"/v10", "/v30"}},
      {"volume and duration", {.volume = "v1", .duration = DR{0, 100}}, Set{"/v10"}},
      {"from, volume and place", {.from = 50, .volume = "v1", .place = ", Jawa Barat"}, Set{"/p100"}},
      {"nothing passes", {.volume = "nope"}, Set{}},
  };
  for (const Case& c : cases) EXPECT_EQ(pathsPassing(c.filter), c.paths) << c.name;

  // The log is opened after the cases so that it sees just the next call. Empty texts count as not
  // given, and that is decided without touching the database.
  StatementLog log(catalog);
  pathsPassing({.volume = "", .place = ""});
  EXPECT_THAT(log.statements(), IsEmpty());
}

using CatalogLookups = CatalogFixture;

TEST_F(CatalogLookups, ByIdHashSourceAndPath) {
  // Written through upsertItem because it needs a frame. After the frames come the recognised
  // text, content hash, duration, device and source.
  int64_t a =
      catalog.items().upsertItem({"v1", "/a.jpg", Kind::photo, 10, 1, {{-1, {1.0f, 2.0f}}}, "", "h1", 0, "", "phone"});
  // Items a, c and b share hash h1 with times 10, 20 and 30, so newest first must give b, c, a,
  // which differs from the order of insertion.
  int64_t b = add({.path = "/b.jpg", .mtime = 30, .chash = "h1", .source = "phone", .gone = true});
  int64_t c = add({.path = "/c.jpg", .mtime = 20, .chash = "h1", .remote = "k"});
  int64_t d = add({.path = "/d.jpg", .chash = "-", .place = "Bali"});
  // The frames are handed over out of time order, each with its time as its embedding value, so
  // the reading order can be checked from the embeddings alone.
  int64_t v = catalog.items().upsertItem(
      {"v1", "/v.mov", Kind::video, 1, 1, {{4.0, {4.0f}}, {0.5, {0.5f}}, {2.0, {2.0f}}}, "", "", 0, "", ""});

  // Item b is in the trash and still listed: the source lookup does not look at the trash state.
  EXPECT_THAT(catalog.items().itemIDsFromSource(std::string("phone")), UnorderedElementsAre(a, b));
  EXPECT_THAT(catalog.items().itemIDsFromSource(std::string("screen")), IsEmpty());

  auto ids = [](const std::vector<Catalog::Item>& items) {
    std::vector<int64_t> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
  };
  // The unknown id 999 is skipped without an error. The flag decides whether trashed items such as
  // b are returned.
  EXPECT_THAT(ids(catalog.items().items({b, a, 999}, false)), UnorderedElementsAre(a));
  EXPECT_THAT(ids(catalog.items().items({b, a, 999}, true)), UnorderedElementsAre(a, b));
  EXPECT_EQ(catalog.items().items({a}, false).at(0).source, "phone");

  // The marker "-" comes back as stored, so a caller must not take every returned text for a real
  // hash.
  EXPECT_THAT(catalog.items().contentHashes({a, b, d, 999}),
              UnorderedElementsAre(std::make_pair(a, std::string("h1")), std::make_pair(b, std::string("h1")),
                                   std::make_pair(d, std::string("-"))));
  EXPECT_THAT(ids(catalog.items().copies("h1")), ElementsAre(b, c, a));  // trashed and remote too, newest first
  EXPECT_THAT(catalog.items().copies("nope"), IsEmpty());

  std::vector<float> firsts;
  for (const auto& f : catalog.items().frames(v)) firsts.push_back(f.embedding.at(0));
  EXPECT_THAT(firsts, ElementsAre(0.5f, 2.0f, 4.0f));  // by ts
  EXPECT_THAT(catalog.items().frames(d), IsEmpty());
  // The explicit std::string picks the lookup by content hash; an integer argument picks the one
  // by item id.
  EXPECT_THAT(catalog.items().frames(std::string("nope")), IsEmpty());
  // The frames of an item with the hash, trashed ones included.
  int64_t twin =
      catalog.items().upsertItem({"v1", "/twin.jpg", Kind::photo, 1, 1, {{-1, {9.0f}}}, "", "h2", 0, "", ""});
  // Moving an item to the trash keeps its frames, which is what lets them be found again by hash.
  catalog.trash().markTrashed({twin});
  auto reused = catalog.items().frames(std::string("h2"));
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_EQ(reused[0].itemID, twin);
  EXPECT_THAT(reused[0].embedding, ElementsAre(9.0f));

  EXPECT_THAT(test::relativePaths(catalog, "v1"), UnorderedElementsAre("/a.jpg", "/c.jpg", "/d.jpg", "/v.mov"));
  EXPECT_EQ(test::place(catalog, d), "Bali");
  EXPECT_EQ(test::place(catalog, a), "");
  // An unknown id gives the same "" as an item without a place, so the result can't tell the two
  // apart.
  EXPECT_EQ(test::place(catalog, 999), "");

  {
    // Inputs that can't match are answered without a statement. "-" belongs here because
    // setContentHash stores it for an empty hash: items sharing it have no content in common and
    // must not be reported as copies.
    StatementLog log(catalog);
    EXPECT_THAT(catalog.items().items({}, true), IsEmpty());
    EXPECT_THAT(catalog.items().contentHashes({}), IsEmpty());
    EXPECT_THAT(catalog.items().copies(""), IsEmpty());
    EXPECT_THAT(catalog.items().copies("-"), IsEmpty());
    EXPECT_THAT(catalog.items().frames(std::string("")), IsEmpty());
    EXPECT_THAT(log.statements(), IsEmpty());
  }

  // place() turns a failing statement into "".
  A::exec(catalog, "ALTER TABLE items RENAME COLUMN place TO place_moved");
  // Item d gave "Bali" before the rename, so "" can only come from the failed statement. The
  // column stays renamed, so other checks that read places belong above this one.
  EXPECT_EQ(test::place(catalog, d), "");
}

TEST_F(CatalogLookups, CountsByKindAndLocalYear) {
  // Years are split by local time, so the zone has to be set before anything is counted; otherwise
  // the result would depend on the machine.
  useZonePlus7();
  EXPECT_EQ(catalog.counts(), (Catalog::MediaCounts{0, 0}));
  EXPECT_THAT(catalog.reports().yearCounts(), IsEmpty());

  // 2023-12-31 17:30 UTC is 2024-01-01 00:30 at +7.
  add({.path = "/new-year", .mtime = 1704043800});
  add({.path = "/2023", .mtime = 1704020400});  // 2023-12-31 11:00 UTC, 18:00 at +7
  add({.path = "/2023-video", .kind = Kind::video, .mtime = 1704020400});
  // Time 0 stands for no known time: the photo enters the counts by kind but no year, not even
  // 1970.
  add({.path = "/no-time", .mtime = 0});
  add({.path = "/doc.pdf", .kind = Kind::other, .mtime = 1704020400});
  add({.path = "/gone", .mtime = 1704020400, .gone = true});
  // Kinds come in alphabetical order. The three photos are /new-year, /2023 and /no-time; the
  // trashed one is not counted.
  EXPECT_THAT(catalog.countsByKind(),
              ElementsAre(std::make_pair("other", 1), std::make_pair("photo", 3), std::make_pair("video", 1)));
  EXPECT_EQ(catalog.counts(), (Catalog::MediaCounts{3, 1}));
  // Latest year first. 2023 counts the photo and the video together and leaves out the PDF,
  // although it has the same time.
  EXPECT_THAT(catalog.reports().yearCounts(), ElementsAre(Catalog::YearCount{2024, 1}, Catalog::YearCount{2023, 2}));
}

TEST_F(CatalogLookups, AllFramesStreamsTheFramesOfLiveItems) {
  // Two frames on one item, so the stream has to call back twice with the same item id.
  int64_t a = catalog.items().upsertItem(
      {"v1", "/a.mov", Kind::video, 1, 1, {{0, {1, 2, 3}}, {1, {4, 5, 6}}}, "", "", 0, "", ""});
  int64_t b = catalog.items().upsertItem({"v1", "/b.jpg", Kind::photo, 1, 1, {{-1, {7, 8, 9}}}, "", "", 0, "", ""});
  catalog.items().upsertItem({"v1", "/c.jpg", Kind::photo, 1, 1, {{-1, {0}}}, "", "", 0, "", ""});
  // The id must be read while the item is live, since a trashed item has no signature and the
  // optional would be empty.
  catalog.trash().markTrashed({catalog.items().itemSignature("v1", "/c.jpg")->id});

  std::vector<std::pair<int64_t, std::vector<float>>> seen;
  // The callback copies the id and the embedding, so the comparison does not rely on the frame
  // outliving the call.
  test::allFrames(catalog, [&](const Catalog::Frame& f) { seen.emplace_back(f.itemID, f.embedding); });
  EXPECT_THAT(seen, UnorderedElementsAre(std::make_pair(a, std::vector<float>{1, 2, 3}),
                                         std::make_pair(a, std::vector<float>{4, 5, 6}),
                                         std::make_pair(b, std::vector<float>{7, 8, 9})));
}

using CatalogWorkLists = CatalogFixture;

TEST_F(CatalogWorkLists, ListsAndSettersLeaveHandledItemsOut) {
  auto paths = pathsOf;
  // Content hash.
  int64_t h1 = add({.path = "/h1", .chash = ""});
  add({.path = "/h2", .chash = "", .gone = true});
  add({.path = "/h3", .chash = "-"});
  add({.path = "/h4", .chash = "abc"});
  EXPECT_THAT(sorted(paths(test::itemsWithoutHash(catalog, 10))), ElementsAre("/h1", "/h2"));  // trashed ones too
  // An empty hash is stored as "-". Left as "", the item would stay on the list and be handed out
  // on every pass.
  catalog.items().setContentHash(h1, "");
  EXPECT_THAT(texts("SELECT chash FROM items WHERE id=?", {h1}), ElementsAre("-"));
  EXPECT_THAT(paths(test::itemsWithoutHash(catalog, 10)), ElementsAre("/h2"));
  EXPECT_THAT(test::itemsWithoutHash(catalog, 0), IsEmpty());
  // Each section starts from an empty table, so items left by one can't show up in the lists of
  // the next.
  A::run(catalog, "DELETE FROM items", {});

  // Duration: 0, a negative value and NaN all store -1.
  int64_t d1 = add({.path = "/d1", .kind = Kind::video});
  int64_t d2 = add({.path = "/d2", .kind = Kind::video});
  int64_t d3 = add({.path = "/d3", .kind = Kind::video});
  add({.path = "/d-gone", .kind = Kind::video, .gone = true});
  add({.path = "/d-photo", .kind = Kind::photo});
  add({.path = "/d-done", .kind = Kind::video, .duration = 5});
  // SQLite treats a negative LIMIT as no limit, so -1 lists everything pending. The photo is left
  // out because of its kind, /d-done because its duration is known.
  EXPECT_THAT(sorted(paths(test::videosWithoutDuration(catalog, -1))), ElementsAre("/d-gone", "/d1", "/d2", "/d3"));
  catalog.items().setDuration(d1, 0);
  catalog.items().setDuration(d2, -3);
  // SQLite turns NaN into NULL when it is bound, so the setter has to map it to -1 itself.
  catalog.items().setDuration(d3, std::nan(""));
  EXPECT_THAT(texts("SELECT duration FROM items WHERE id IN (?,?,?)", {d1, d2, d3}),
              ElementsAre("-1.0", "-1.0", "-1.0"));
  EXPECT_THAT(paths(test::videosWithoutDuration(catalog, 10)), ElementsAre("/d-gone"));
  // The failure value is not final: a later real duration replaces it.
  catalog.items().setDuration(d1, 7.5);
  EXPECT_EQ(real("SELECT duration FROM items WHERE id=?", {d1}), 7.5);
  A::run(catalog, "DELETE FROM items", {});

  // Device and source: the listed records show an empty source.
  int64_t s1 = add({.path = "/s1", .source = "?"});
  add({.path = "/s2", .source = ""});
  auto pending = test::itemsWithoutDevice(catalog, 10);
  ASSERT_EQ(paths(pending), std::vector<std::string>{"/s1"});
  EXPECT_EQ(pending[0].source, "");
  // Storing two empty texts replaces the "?" and so settles the item even though nothing was
  // found.
  catalog.items().setDevice(s1, "", "");
  EXPECT_THAT(test::itemsWithoutDevice(catalog, 10), IsEmpty());
  catalog.items().setDevice(s1, "Pixel 8", "phone");
  EXPECT_EQ(catalog.items().items({s1}, false).at(0).device, "Pixel 8");
  A::run(catalog, "DELETE FROM items", {});

  // Positions page by id.
  std::vector<int64_t> g;
  // As with the source, "?" is pending and "" is handled. /g2 is the handled one, so the pages
  // have to step over it.
  for (int i = 0; i < 5; ++i) g.push_back(add({.path = "/g" + std::to_string(i), .gps = i == 2 ? "" : "?"}));
  EXPECT_THAT(paths(catalog.items().itemsWithoutGPS(0, 2)), ElementsAre("/g0", "/g1"));
  // The first argument is the last id already handed out. After /g1 the page skips /g2 and still
  // fills up to two items.
  EXPECT_THAT(paths(catalog.items().itemsWithoutGPS(g[1], 2)), ElementsAre("/g3", "/g4"));
  catalog.items().setPlace(g[3], "", "");
  catalog.items().setPlace(g[4], "-6.91475,107.60981", "Bandung");
  // Both items past /g1 are settled now, one with no position and one with a real one. /g0 and /g1
  // are still pending but lie before the starting id.
  EXPECT_THAT(paths(catalog.items().itemsWithoutGPS(g[1], 10)), IsEmpty());
  EXPECT_EQ(test::place(catalog, g[4]), "Bandung");
  A::run(catalog, "DELETE FROM items", {});

  // Speech: videos with a known duration, newest first; "" stores "-".
  int64_t old = add({.path = "/old", .kind = Kind::video, .mtime = 1, .duration = 3});
  add({.path = "/new", .kind = Kind::video, .mtime = 2, .duration = 3});
  add({.path = "/nodur", .kind = Kind::video, .mtime = 5, .duration = 0});
  add({.path = "/faildur", .kind = Kind::video, .mtime = 4, .duration = -1});
  add({.path = "/heard", .kind = Kind::video, .mtime = 3, .duration = 3, .speech = "halo"});
  add({.path = "/gone-video", .kind = Kind::video, .mtime = 0.5, .duration = 3, .gone = true});
  // Durations 0 and -1 keep a video off this list, so it can't appear until a real duration is
  // stored. Trashed videos stay on it: the times 2, 1 and 0.5 give the order.
  EXPECT_THAT(paths(test::videosWithoutSpeech(catalog, 10)), ElementsAre("/new", "/old", "/gone-video"));
  catalog.items().setSpeech(old, "");
  EXPECT_THAT(texts("SELECT speech FROM items WHERE id=?", {old}), ElementsAre("-"));
  EXPECT_THAT(paths(test::videosWithoutSpeech(catalog, 1)), ElementsAre("/new"));

  // Every live video, newest first.
  EXPECT_THAT(paths(catalog.items().videoItems()), ElementsAre("/nodur", "/faildur", "/heard", "/new", "/old"));
}

// The paged forms of the lists, as passes walk past items they leave pending.
TEST_F(CatalogWorkLists, PagedListsStartPastTheLastItemHandedOut) {
  auto paths = pathsOf;
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    // /v3 is in the trash, so the second page also shows that paging does not drop trashed items.
    ids.push_back(add({.path = "/v" + std::to_string(i), .kind = Kind::video, .gone = i == 3}));
  }
  // Settled for all three lists at once: it has a hash, a duration and a source.
  add({.path = "/done", .kind = Kind::video, .chash = "abc", .duration = 4, .source = "phone"});
  add({.path = "/photo", .kind = Kind::photo, .chash = "abc", .source = "phone"});  // never on the duration list
  using Paged = std::vector<Catalog::Item> (ItemStore::*)(int64_t, int64_t);
  // The pointer type selects the overloads that take a last id and a limit, so one loop can check
  // all three lists for the same paging rules.
  for (Paged list : std::vector<Paged>{&ItemStore::itemsWithoutHash, &ItemStore::videosWithoutDuration,
                                       &ItemStore::itemsWithoutDevice}) {
    EXPECT_THAT(paths((catalog.items().*list)(0, 2)), ElementsAre("/v0", "/v1"));
    EXPECT_THAT(paths((catalog.items().*list)(ids[1], 10)), ElementsAre("/v2", "/v3"));  // trashed ones too
    EXPECT_THAT((catalog.items().*list)(ids[3], 10), IsEmpty());
  }

  // Speech: newest first, equal times by larger id first, below the last one.
  A::run(catalog, "DELETE FROM items", {});
  int64_t a = add({.path = "/a", .kind = Kind::video, .mtime = 5, .duration = 2});
  // Same time as /a but a larger id, which puts it first among equals.
  int64_t b = add({.path = "/b", .kind = Kind::video, .mtime = 5, .duration = 2});
  add({.path = "/c", .kind = Kind::video, .mtime = 9, .duration = 2});
  add({.path = "/d", .kind = Kind::video, .mtime = 1, .duration = 2});
  add({.path = "/heard", .kind = Kind::video, .mtime = 7, .duration = 2, .speech = "-"});
  add({.path = "/nodur", .kind = Kind::video, .mtime = 8, .duration = 0});
  // Infinity and the largest id lie above every stored pair, so the first page starts at the
  // newest video.
  const double top = std::numeric_limits<double>::infinity();
  EXPECT_THAT(paths(catalog.items().videosWithoutSpeech(top, std::numeric_limits<int64_t>::max(), 3)),
              ElementsAre("/c", "/b", "/a"));
  // The position is the pair of time and id. From (5, b) the list goes on with /a, which has the
  // same time and a smaller id. Time alone would either skip /a or hand out /b again.
  EXPECT_THAT(paths(catalog.items().videosWithoutSpeech(5, b, 10)), ElementsAre("/a", "/d"));
  EXPECT_THAT(paths(catalog.items().videosWithoutSpeech(5, a, 10)), ElementsAre("/d"));
}

}  // namespace
}  // namespace quorvin::test
