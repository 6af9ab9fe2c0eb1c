// Listings, reports and word search on a real catalog file.
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "catalog/ItemStore.h"
#include "catalog/OrganiserStore.h"
#include "catalog/PeopleStore.h"
#include "catalog/ReportStore.h"
#include "catalog/TrashStore.h"
#include "support/CatalogFixture.h"

namespace quorvin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Kind = Catalog::Kind;
using Order = Catalog::Order;
using IDs = std::unordered_set<int64_t>;

// The loop proves that each order survives the trip to text and back. The two refused strings set
// the rule for parsing: "New" shows that case counts, and "newest" shows that the whole string
// must match, not just its start.
TEST(CatalogOrder, RawValues) {
  for (Order o : {Order::new_, Order::old, Order::big, Order::name}) {
    EXPECT_EQ(Catalog::orderFromRawValue(Catalog::rawValue(o)), o);
  }
  EXPECT_EQ(Catalog::rawValue(Order::new_), "new");
  EXPECT_EQ(Catalog::orderFromRawValue("New"), std::nullopt);
  EXPECT_EQ(Catalog::orderFromRawValue("newest"), std::nullopt);
}

using CatalogListing = CatalogFixture;

// The rows are chosen so that a leak shows at the head of a list. Among the rows a default listing
// may return, /B.jpg is newest (3) and /a.jpg is biggest (30). The PDF (4 and 40) and the trashed
// photo (9 and 90) beat them on both keys, so either would come first if its filter were missing.
TEST_F(CatalogListing, OrdersKindsSourcesAndIdSets) {
  int64_t upper = add({.path = "/B.jpg", .mtime = 3, .size = 10});
  int64_t lower = add({.path = "/a.jpg", .mtime = 1, .size = 30});
  add({.path = "/c.mov", .kind = Kind::video, .mtime = 2, .size = 20, .source = "phone"});
  int64_t doc = add({.path = "/d.pdf", .kind = Kind::other, .mtime = 4, .size = 40});
  add({.path = "/gone.jpg", .mtime = 9, .size = 90, .gone = true});
  struct Case {
    std::string name;
    // No kind does not mean every kind: such a listing holds photos and videos, and rows of kind
    // other come back only when that kind is asked for.
    std::optional<Kind> kind;
    int64_t limit;
    std::optional<std::string> source;
    // No set means no restriction, while a set narrows the listing together with the kind and
    // source filters. The phone row is not in {lower}, so "ids and source" finds nothing.
    std::optional<IDs> ids;
    Order order;
    std::vector<std::string> paths;
  } cases[] = {
      {"new", {}, 10, {}, {}, Order::new_, {"/B.jpg", "/c.mov", "/a.jpg"}},
      {"old", {}, 10, {}, {}, Order::old, {"/a.jpg", "/c.mov", "/B.jpg"}},
      {"big", {}, 10, {}, {}, Order::big, {"/a.jpg", "/c.mov", "/B.jpg"}},
      {"name ignores ASCII case", {}, 10, {}, {}, Order::name, {"/a.jpg", "/B.jpg", "/c.mov"}},
      {"limit", {}, 2, {}, {}, Order::new_, {"/B.jpg", "/c.mov"}},
      {"kind other", Kind::other, 10, {}, {}, Order::new_, {"/d.pdf"}},
      {"kind video", Kind::video, 10, {}, {}, Order::new_, {"/c.mov"}},
      {"source", {}, 10, "phone", {}, Order::new_, {"/c.mov"}},
      {"empty source is none", {}, 10, "", {}, Order::new_, {"/B.jpg", "/c.mov", "/a.jpg"}},
      {"ids leave other out", {}, 10, {}, IDs{lower, doc, upper}, Order::old, {"/a.jpg", "/B.jpg"}},
      {"ids with a kind", Kind::other, 10, {}, IDs{lower, doc}, Order::new_, {"/d.pdf"}},
      {"ids and source", {}, 10, "phone", IDs{lower}, Order::new_, {}},
      {"kind and source", Kind::photo, 10, "phone", {}, Order::new_, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathsOf(catalog.reports().newestItems(c.kind, c.limit, c.source, c.ids, c.order)), c.paths) << c.name;
  }
  // An empty id set is not the same as no set: nothing can match it, so the listing must return
  // before it runs a statement. The log is created after the loop so that the listings above are
  // not in it.
  StatementLog log(catalog);
  EXPECT_THAT(catalog.reports().newestItems(std::nullopt, 10, std::nullopt, IDs{}, Order::new_), IsEmpty());
  EXPECT_THAT(log.statements(), IsEmpty());
}

TEST_F(CatalogListing, PeopleAndTextOfAnItem) {
  int64_t item = add({.ocr = "SALE 50%", .speech = "-"});
  // The rows are inserted with fixed ids so that the expected face ids can be written out. Person
  // 1 has two faces on the item, 10 and 12, and persons 1 and 3 have no name.
  A::exec(catalog,
          "INSERT INTO people(id,name,created_at) VALUES(1,'',0),(2,'Budi',0),(3,'',0);"
          "INSERT INTO faces(id,item_id,person_id,x,y,w,h,emb) VALUES"
          "(10," +
              std::to_string(item) + ",1,0,0,1,1,x''),(11," + std::to_string(item) +
              ",2,0,0,1,1,x''),"
              "(12," +
              std::to_string(item) + ",1,0,0,1,1,x''),(13," + std::to_string(item) + ",3,0,0,1,1,x'')");
  // Each person appears once, with the lowest of their face ids: person 1 gets 10, not 12. The
  // named person comes first although their id is higher than that of person 1, and the unnamed
  // ones follow.
  EXPECT_THAT(catalog.people().peopleIn(item),
              ElementsAre(Catalog::PersonInItem{2, "Budi", 11}, Catalog::PersonInItem{1, "", 10},
                          Catalog::PersonInItem{3, "", 13}));
  EXPECT_THAT(catalog.people().peopleIn(999), IsEmpty());
  EXPECT_EQ(catalog.items().readText(item), (Catalog::ItemText{"SALE 50%", "-"}));
  // An id without a row gives two empty strings and no error, so a caller can't tell a missing
  // item from one without text by this answer alone.
  EXPECT_EQ(catalog.items().readText(999), (Catalog::ItemText{"", ""}));
}

// Bandung has one live row and two trashed ones. If the trash were counted it would reach 3 and
// pass Bali's 2, so the expected list fails on a missing filter. The row with an empty place must
// not form a group of its own.
TEST_F(CatalogListing, PlaceAndSpeechCounts) {
  EXPECT_THAT(catalog.reports().placeCounts(), IsEmpty());
  // With no videos the sum behind the first number has no rows to add, which SQL answers with
  // NULL. The caller must still get a plain zero.
  EXPECT_EQ(catalog.speechCounts(), (Catalog::SpeechCounts{0, 0}));
  add({.path = "/1", .place = "Bali"});
  add({.path = "/2", .place = "Bali"});
  add({.path = "/3", .place = "Bandung"});
  add({.path = "/4", .place = ""});
  add({.path = "/5", .place = "Bandung", .gone = true});
  add({.path = "/6", .place = "Bandung", .gone = true});
  EXPECT_THAT(catalog.reports().placeCounts(),
              ElementsAre(Catalog::PlaceCount{"Bali", 2}, Catalog::PlaceCount{"Bandung", 1}));

  add({.path = "/v1", .kind = Kind::video, .duration = 3, .speech = ""});
  add({.path = "/v2", .kind = Kind::video, .duration = 3, .speech = "-"});
  add({.path = "/v3", .kind = Kind::video, .duration = 3, .speech = "halo"});
  add({.path = "/v4", .kind = Kind::video, .duration = 3, .speech = "x", .gone = true});
  add({.path = "/v5", .kind = Kind::video, .duration = 0, .speech = "x"});
  add({.path = "/v6", .kind = Kind::video, .duration = -1});
  add({.path = "/p", .duration = 3, .speech = "x"});
  // The second number counts videos with a duration above zero, /v1 to /v4, and the first those
  // among them whose speech is not empty, /v2 to /v4. The "-" of /v2 therefore counts as done, and
  // the trashed /v4 is in both numbers, unlike in the counts by kind. /v5 and /v6 fall out by
  // duration, and /p because it is a photo.
  EXPECT_EQ(catalog.speechCounts(), (Catalog::SpeechCounts{3, 4}));
}

// Each count the catalog answers is compared with a fresh query on the table, before and after a
// series of writes that reach the rows in different ways: through the stores, by plain SQL, in a
// transaction that is undone, in a statement that fails, and over a second connection.
TEST_F(CatalogListing, KeptCountsFollowEveryWriteToItems) {
  const std::string kKinds = "SELECT kind, COUNT(*) FROM items WHERE gone_at IS NULL GROUP BY kind";
  // A kind without live rows has no group in the result, so its field keeps its initial value.
  // Rows of kind other are passed over here, since these counts have fields for photos and videos
  // only; storedByKind covers the rest.
  auto stored = [&] {
    Catalog::MediaCounts counts;
    for (auto [kind, n] : A::query(catalog, kKinds, {}, [](const A::Row& r) {
           return std::pair<std::string, int64_t>{r.text(0), r.integer(1)};
         })) {
      if (kind == "photo") counts.photos = n;
      if (kind == "video") counts.videos = n;
    }
    return counts;
  };
  // There is deliberately no test on gone_at here, because the speech counts include videos in the
  // trash. An aggregate without GROUP BY yields exactly one row, even on an empty table, so at(0)
  // always has something to return.
  auto storedSpeech = [&] {
    return A::query(catalog,
                    "SELECT SUM(CASE WHEN speech <> '' THEN 1 ELSE 0 END), COUNT(*) FROM items "
                    "WHERE kind='video' AND duration > 0",
                    {},
                    [](const A::Row& r) {
                      return Catalog::SpeechCounts{r.integer(0), r.integer(1)};
                    })
        .at(0);
  };
  auto storedByKind = [&] {
    std::map<std::string, int64_t> byKind;
    for (auto [kind, n] : A::query(catalog, kKinds, {}, [](const A::Row& r) {
           return std::pair<std::string, int64_t>{r.text(0), r.integer(1)};
         })) {
      byKind[kind] = n;
    }
    return byKind;
  };
  auto storedTrash = [&] {
    return A::query(catalog, "SELECT COUNT(*) FROM items WHERE gone_at IS NOT NULL", {},
                    [](const A::Row& r) { return r.integer(0); })
        .at(0);
  };
  // Every kept answer against the table itself.
  auto expectStored = [&](const std::string& when) {
    EXPECT_EQ(catalog.counts(), stored()) << when;
    EXPECT_EQ(catalog.speechCounts(), storedSpeech()) << when;
    EXPECT_EQ(catalog.countsByKind(), storedByKind()) << when;
    EXPECT_EQ(catalog.trashCount(), storedTrash()) << when;
  };
  const int64_t photo = add({.path = "/p"});
  const int64_t video = add({.path = "/v", .kind = Kind::video, .duration = 3});
  add({.path = "/o.pdf", .kind = Kind::other});
  add({.path = "/g", .gone = true});
  expectStored("at first");
  {
    // The counts were just read by expectStored, so these reads must be answered from what the
    // catalog holds. The log starts here, and a statement beginning like the counting queries
    // would mean that the table was counted again without a write in between.
    test::StatementLog log(catalog);
    EXPECT_EQ(catalog.counts(), (Catalog::MediaCounts{1, 1}));
    EXPECT_EQ(catalog.speechCounts(), (Catalog::SpeechCounts{0, 1}));
    EXPECT_EQ(catalog.countsByKind(), (std::map<std::string, int64_t>{{"other", 1}, {"photo", 1}, {"video", 1}}));
    EXPECT_EQ(catalog.trashCount(), 1);
    EXPECT_THAT(log.startingWith("SELECT kind"), IsEmpty()) << "kept while nothing changed";
    EXPECT_THAT(log.startingWith("SELECT COUNT(*)"), IsEmpty());
  }
  // The writes run in order on one catalog and build on each other: the restore needs the trash
  // step before it, and the raw update relies on the photo being live again. Moving or removing an
  // entry changes what the later ones exercise.
  struct Write {
    const char* what;
    std::function<void()> write;
  } writes[] = {
      {"photo added", [&] { add({.path = "/p2"}); }},
      {"video added", [&] { add({.path = "/v2", .kind = Kind::video, .duration = 4, .speech = "halo"}); }},
      {"speech", [&] { catalog.items().setSpeech(video, "apa kabar"); }},
      {"trash",
       [&] {
         catalog.trash().markTrashed({photo, video});
       }},
      {"restore", [&] { catalog.trash().restore(photo); }},
      {"trash emptied", [&] { A::run(catalog, "DELETE FROM items WHERE gone_at IS NOT NULL AND id<>?", {photo}); }},
      {"deleted", [&] { catalog.items().deleteItems({video}); }},
      {"raw statement", [&] { A::run(catalog, "UPDATE items SET kind='video', duration=2 WHERE id=?", {photo}); }},
      {"rolled back",
       [&] {
         // The counts have to be right twice. Inside the transaction they must show the emptied
         // table, and after the throw they must be back where they were, because the deletes never
         // took effect. The error also has to pass through the transaction helper to the caller.
         EXPECT_THROW(A::transaction(catalog,
                                     [&] {
                                       A::run(catalog, "DELETE FROM items");
                                       expectStored("inside the transaction");
                                       throw Catalog::CatalogError("undo");
                                     }),
                      Catalog::CatalogError);
       }},
      {"failed half-way",
       [&] {
         // RAISE(ABORT) undoes everything the current statement has done, including rows deleted
         // before it reached /o.pdf. Counts that were lowered row by row must come back with them.
         // The trigger is dropped afterwards so that it can't refuse deletes in later steps.
         A::exec(catalog,
                 "CREATE TEMP TRIGGER refuse BEFORE DELETE ON items WHEN OLD.rel_path = '/o.pdf' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");
         EXPECT_THROW(A::run(catalog, "DELETE FROM items"), Catalog::CatalogError);
         A::exec(catalog, "DROP TRIGGER refuse");
       }},
      {"column added", [&] { A::exec(catalog, "ALTER TABLE items ADD COLUMN extra TEXT"); }},
      {"written after the column", [&] { add({.path = "/v3", .kind = Kind::video, .duration = 1, .speech = "x"}); }},
      {"other connection",
       [&] {
         // This write is made on a separate SQLite handle, so nothing attached to the catalog's
         // own connection sees the rows change. The catalog has to notice that the file was
         // changed by someone else and count again; here every row ends up in the trash.
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open(catalog.path().c_str(), &other), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(other, "UPDATE items SET gone_at=1", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(other);
       }},
  };
  for (const Write& w : writes) {
    // The check before each write is needed as well as the one after it: it makes the catalog hold
    // current counts at the moment of the write, so an answer that was not moved by the write
    // shows up as stale.
    expectStored(std::string("before ") + w.what);
    w.write();
    expectStored(w.what);
  }
}

// The counts as the reference statements read them from the table, and as the catalog keeps them.
struct Counts {
  // Kinds without live rows have no entry, and the comparison is on whole maps, so an extra entry
  // with a count of zero would make two otherwise equal results differ.
  std::map<std::string, int64_t> byKind;
  Catalog::SpeechCounts speech;
  int64_t trashed = 0;
  bool operator==(const Counts&) const = default;
};
Counts storedCounts(Catalog& catalog) {
  Counts counts;
  for (auto [kind, n] : A::query(catalog, "SELECT kind, COUNT(*) FROM items WHERE gone_at IS NULL GROUP BY kind", {},
                                 [](const A::Row& r) { return std::pair(r.text(0), r.integer(1)); })) {
    counts.byKind[kind] = n;
  }
  counts.speech = A::query(catalog,
                           "SELECT SUM(CASE WHEN speech <> '' THEN 1 ELSE 0 END), COUNT(*) FROM items "
                           "WHERE kind='video' AND duration > 0",
                           {}, [](const A::Row& r) { return Catalog::SpeechCounts{r.integer(0), r.integer(1)}; })
                      .at(0);
  counts.trashed = A::query(catalog, "SELECT COUNT(*) FROM items WHERE gone_at IS NOT NULL", {},
                            [](const A::Row& r) { return r.integer(0); })
                       .at(0);
  return counts;
}
// The values are matched to the fields of Counts by position: kinds, speech, trash. Both whole
// numbers and pairs are involved, so keep this order in step with the struct.
Counts keptCounts(Catalog& catalog) { return {catalog.countsByKind(), catalog.speechCounts(), catalog.trashCount()}; }

// Each round follows the same path: counts are read from the file before a catalog is opened on
// it, something may be written meanwhile, and the newly opened catalog decides whether to take
// those counts over. Whatever it decides, its answers must equal the table, both at once and after
// further writes.
TEST_F(CatalogListing, CountsReadAheadAreKeptOnlyWhileTheFileIsUnchangedSince) {
  add({.path = "/p"});
  add({.path = "/p-gone", .gone = true});
  add({.path = "/v-heard", .kind = Kind::video, .duration = 3, .speech = "halo"});
  add({.path = "/v-pending", .kind = Kind::video, .duration = 2});
  add({.path = "/v-silent", .kind = Kind::video, .duration = 1, .speech = "-"});
  add({.path = "/v-still", .kind = Kind::video});
  add({.path = "/v-gone", .kind = Kind::video, .duration = 5, .speech = "x", .gone = true});
  add({.path = "/o.pdf", .kind = Kind::other});
  const std::filesystem::path file = catalog.path();
  // Another connection's statement, run between the read ahead and the catalog's open.
  auto byOther = [&](const char* sql) { writeByOther(file.string(), sql); };
  // The cases share one file and their changes stay in it, so each starts from what the previous
  // one left. A new column moves no count, yet the counts read ahead are still expected to be
  // refused, because the rule is that the file is unchanged and not that the numbers still agree.
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    bool kept;
  } cases[] = {
      {"nothing written", [] {}, true},
      {"a row written", [&] { byOther("UPDATE items SET gone_at=NULL WHERE rel_path='/p-gone'"); }, false},
      {"a row added",
       [&] {
         byOther("INSERT INTO items(volume_uuid, rel_path, name, kind, mtime, size, indexed_at, duration) "
                 "VALUES('v1', '/added', 'added', 'video', 1, 1, 1, 2)");
       },
       false},
      {"a column added", [&] { byOther("ALTER TABLE items ADD COLUMN extra TEXT"); }, false},
  };
  for (const Case& c : cases) {
    Catalog::CountsAhead ahead(file);
    // The read must be finished before the other connection writes. Without the wait the write
    // could land before the read, and the counts would then rightly be current, making the
    // expected refusal a matter of timing.
    ahead.wait();
    c.meanwhile();
    Catalog opened(file);
    // The log is attached before the counts are adopted, so a count made during the adoption or
    // during the reads after it would be recorded.
    StatementLog log(opened);
    EXPECT_EQ(opened.adoptCounts(ahead), c.kept) << c.what;
    const Counts kept = keptCounts(opened);
    if (c.kept) {
      EXPECT_THAT(log.startingWith("SELECT kind"), IsEmpty()) << c.what << ": counted again";
    }
    // This holds for refused counts too: a catalog that turns them down has to count for itself.
    // After "a row written", for example, /p-gone must appear among the live photos and no longer
    // in the trash.
    EXPECT_EQ(kept, storedCounts(opened)) << c.what;
    // Moved by the writes that follow, as counts read by the catalog itself.
    opened.items().upsertItem({.volumeUUID = "v1", .relativePath = std::string("/later-") + c.what,
                               .kind = Kind::video, .mtime = 1, .size = 1, .duration = 4});
    const int64_t photo = A::query(opened, "SELECT id FROM items WHERE rel_path='/p'", {},
                                   [](const A::Row& r) { return r.integer(0); })
                              .at(0);
    // Marking a live photo as trashed lowers one count and raises another, while the new video
    // above raises the video and speech totals. Adopted numbers that were taken as a fixed answer,
    // not as a base for later changes, would fail here.
    opened.trash().markTrashed({photo});
    EXPECT_EQ(keptCounts(opened), storedCounts(opened)) << c.what << ", then written";
    // The photo is put back so that the next case again finds /p live and can move it to the
    // trash.
    opened.trash().restore(photo);
  }
}

// Readers on other threads must get the last committed counts at once, even while a writer holds
// the catalog's lock with a transaction open. The writer thread itself must see its own
// uncommitted rows, and after the commit all threads see the new numbers.
TEST_F(CatalogListing, KeptCountsAreReadWithoutWaitingWhileAnotherThreadHoldsTheCatalog) {
  using namespace std::chrono_literals;
  add({.path = "/p"});
  add({.path = "/g", .gone = true});
  using All = std::tuple<Catalog::MediaCounts, Catalog::SpeechCounts, std::map<std::string, int64_t>, int64_t>;
  auto all = [&] { return All{catalog.counts(), catalog.speechCounts(), catalog.countsByKind(), catalog.trashCount()}; };
  const All before{{1, 0}, {0, 0}, {{"photo", 1}}, 1};
  EXPECT_EQ(all(), before);

  // Two signals fix the order of events: holding says that the rows are changed but not committed,
  // and release lets the writer commit. Without them the reader could run before the update or
  // after the commit, and the test would prove nothing.
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  // The writer turns /p into a video with speech and takes /g out of the trash. That leaves one
  // photo and one video, one video with speech out of one, and an empty trash.
  const All after{{1, 1}, {1, 1}, {{"photo", 1}, {"video", 1}}, 0};
  std::thread writer([&] {
    // The mutex is recursive, so calls the writer makes while holding it can take it again on the
    // same thread, whereas any other thread that needs it has to wait.
    std::lock_guard<std::recursive_mutex> hold(A::lock(catalog));
    A::exec(catalog, "BEGIN");
    A::run(catalog, "UPDATE items SET gone_at=NULL WHERE rel_path='/g'");
    A::run(catalog, "UPDATE items SET kind='video', duration=3, speech='halo' WHERE rel_path='/p'");
    // Inside its own transaction the writer sees its own rows.
    EXPECT_EQ(all(), after);
    holding.set_value();
    released.wait();
    A::exec(catalog, "COMMIT");
  });
  holding.get_future().wait();
  // The read gets a thread of its own, so that this one can give up waiting and still release the
  // writer if the read is stuck.
  auto reading = std::async(std::launch::async, all);
  const bool answered = reading.wait_for(20s) == std::future_status::ready;
  // The writer is released whether or not the read answered, and the verdict comes after the join.
  // Checking first with a fatal assertion would leave a thread waiting on a signal that never
  // comes; this way a blocked read ends as a failed expectation and not as a hang. The 20 seconds
  // are only an upper bound.
  release.set_value();
  writer.join();
  EXPECT_TRUE(answered) << "the counts waited for the other thread's transaction";
  EXPECT_EQ(reading.get(), before) << "as last committed";
  EXPECT_EQ(all(), after);
  EXPECT_EQ(std::async(std::launch::async, all).get(), after);
}

// The excluded rows of h1 have a size of 99, so counting either the trashed or the remote one
// would change the group's size from 30. The pairs with an empty hash and with "-" would look like
// duplicates if those values were treated as hashes, and h3 has only one live row left.
TEST_F(CatalogListing, DuplicateGroupsAndTotalsLeaveOutSentinelsTrashRemoteAndOthers) {
  EXPECT_EQ(catalog.reports().duplicateTotals(), (Catalog::DuplicateTotals{0, 0, 0}));
  int64_t a = add({.path = "/a", .size = 10, .chash = "h1"});
  int64_t b = add({.path = "/b", .size = 30, .chash = "h1"});
  add({.path = "/c", .size = 99, .chash = "h1", .gone = true});
  add({.path = "/d", .size = 99, .chash = "h1", .remote = "k"});
  int64_t e = add({.path = "/e", .kind = Kind::video, .size = 100, .chash = "h2"});
  int64_t f = add({.path = "/f", .size = 100, .chash = "h2"});
  int64_t g = add({.path = "/g", .size = 100, .chash = "h2"});
  add({.path = "/h", .chash = "h3"});
  add({.path = "/i", .chash = "h3", .gone = true});
  add({.path = "/j", .chash = ""});
  add({.path = "/k", .chash = ""});
  add({.path = "/l", .chash = "-"});
  add({.path = "/m", .chash = "-"});
  add({.path = "/n", .kind = Kind::other, .chash = "h4"});
  add({.path = "/o", .kind = Kind::other, .chash = "h4"});

  auto groups = catalog.reports().duplicateGroups(10);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].hash, "h2");  // 200 bytes to free before 30
  EXPECT_EQ(groups[0].count, 3);
  EXPECT_EQ(groups[0].size, 100);
  // The group holds a video and two photos: rows are joined by hash alone, whatever their kind, as
  // long as they are not of kind other.
  EXPECT_THAT(groups[0].ids, UnorderedElementsAre(e, f, g));
  EXPECT_EQ(groups[1].hash, "h1");
  // The members have sizes 10 and 30, and the group reports the larger.
  EXPECT_EQ(groups[1].size, 30);
  EXPECT_THAT(groups[1].ids, UnorderedElementsAre(a, b));
  EXPECT_EQ(catalog.reports().duplicateGroups(1).size(), 1u);
  // Two groups, three copies beyond the first of each (2 in h2 and 1 in h1), and 2 × 100 + 1 × 30
  // = 230 bytes.
  EXPECT_EQ(catalog.reports().duplicateTotals(), (Catalog::DuplicateTotals{2, 3, 230}));
}

TEST_F(CatalogListing, EventsGroupByLocalDayAndPlace) {
  // The zone has to be set before the events are read, since the day of an item depends on it.
  // Grouped by UTC, /late and /early would fall together on 1 March and /day would stand alone on
  // the 2nd.
  useZonePlus7();
  // 2024-03-01 23:30, 2024-03-02 00:30 and 10:00 at +7; the first two share a UTC day.
  int64_t late = add({.path = "/late", .mtime = 1709310600, .place = "Bali"});
  int64_t early = add({.path = "/early", .mtime = 1709314200, .place = "Bali"});
  int64_t day = add({.path = "/day", .kind = Kind::video, .mtime = 1709348400, .place = "Bali"});
  int64_t ubud = add({.path = "/ubud", .mtime = 1709348400, .place = "Ubud"});
  add({.path = "/doc", .kind = Kind::other, .mtime = 1709348400, .place = "Bali"});
  add({.path = "/gone", .mtime = 1709348400, .place = "Bali", .gone = true});
  add({.path = "/nowhere", .mtime = 1709348400});

  auto events = catalog.reports().events(1, 10);
  // This has to be fatal, because the lines below take the first two events and index the third.
  ASSERT_EQ(events.size(), 3u);
  // Both events of 2 March end at the same second, so their order is left open; only the older day
  // is known to come last. Each event carries its count, the larger of its ids, and its first and
  // last time. The PDF, the trashed row and the one without a place add nothing to them.
  EXPECT_THAT(
      std::vector<Catalog::Event>(events.begin(), events.begin() + 2),
      UnorderedElementsAre(Catalog::Event{"2024-03-02", "Bali", 2, std::max(early, day), 1709314200, 1709348400},
                           Catalog::Event{"2024-03-02", "Ubud", 1, ubud, 1709348400, 1709348400}));
  EXPECT_EQ(events[2], (Catalog::Event{"2024-03-01", "Bali", 1, late, 1709310600, 1709310600}));
  // The first argument is the least number of items an event needs. With 2, only Bali on 2 March
  // remains.
  EXPECT_THAT(catalog.reports().events(2, 10), ElementsAre(::testing::Field(&Catalog::Event::place, "Bali")));
  EXPECT_EQ(catalog.reports().events(1, 1).size(), 1u);
}

TEST_F(CatalogListing, UnbackedReport) {
  addVolume("v2");
  addVolume("gdrive:me");
  add({.path = "/p1", .size = 1, .chash = "x1"});
  add({.path = "/p1", .volume = "v2", .size = 1, .chash = "x1"});  // a copy elsewhere
  int64_t p2 = add({.path = "/p2", .size = 2, .chash = "x2"});
  int64_t p2b = add({.path = "/again/p2", .size = 2, .chash = "x2"});  // a copy on the same disk only
  add({.path = "/p3.jpg", .size = 5, .chash = "x3"});
  add({.path = "/drive/p3.jpg", .volume = "gdrive:me", .size = 5, .chash = "-", .remote = "k3"});  // remote twin
  int64_t p4 = add({.path = "/p4", .size = 4, .chash = "x4"});
  add({.path = "/p4", .volume = "v2", .size = 4, .chash = "x4", .gone = true});  // a trashed copy counts not
  add({.path = "/p5", .chash = ""});
  add({.path = "/p6", .chash = "-"});
  add({.path = "/p7", .kind = Kind::other, .chash = "x7"});
  add({.path = "/p8", .chash = "x8", .gone = true});
  add({.path = "/p9", .chash = "x9", .remote = "k9"});
  int64_t q1 = add({.path = "/q1", .volume = "v2", .size = 7, .chash = "y1"});

  // For v1 these are /p2, /again/p2 and /p4, giving 2 + 2 + 4 = 8 bytes. Copies on one disk don't
  // back each other up, so both are listed and both sizes count. /p1 is covered by its hash on v2,
  // and /p3.jpg by a remote row with the same name and size, though that row has no usable hash.
  EXPECT_THAT(catalog.reports().unbacked(),
              UnorderedElementsAre(Catalog::UnbackedVolume{"v1", 3, 8}, Catalog::UnbackedVolume{"v2", 1, 7}));
  EXPECT_THAT(catalog.reports().unbackedIDs("all"), UnorderedElementsAre(p2, p2b, p4, q1));
  EXPECT_THAT(catalog.reports().unbackedIDs("v1"), UnorderedElementsAre(p2, p2b, p4));
  EXPECT_THAT(catalog.reports().unbackedIDs("v2"), UnorderedElementsAre(q1));
  // A volume that does not exist is an ordinary question with an empty answer, not an error.
  EXPECT_THAT(catalog.reports().unbackedIDs("nope"), IsEmpty());
}

// The statements the reports were first written with: a correlated NOT
// EXISTS with an OR inside, and a correlated count of every volume's rows.
const std::string kReferenceUnbacked =
    "    i.gone_at IS NULL AND i.kind <> 'other' AND i.remote = '' AND i.chash <> '' AND i.chash <> '-'\n"
    "    AND NOT EXISTS (SELECT 1 FROM items j WHERE j.gone_at IS NULL AND j.volume_uuid <> i.volume_uuid\n"
    "                    AND (j.chash = i.chash OR (j.remote <> '' AND j.name = i.name AND j.size = i.size)))";
// The count is a subquery and not a join, so a volume without live rows stays in the list with 0.
// It covers live rows of every kind, remote ones included.
const std::string kReferenceVolumes =
    "SELECT v.uuid, v.name, v.mount_path, v.last_seen, (SELECT COUNT(*) FROM items i WHERE "
    "i.volume_uuid=v.uuid AND i.gone_at IS NULL) FROM volumes v ORDER BY v.name";

// Each case is a subject on volume "m" and the rows beside it, with hashes
// and names of its own; volumes "a" and "z" sort on either side of "m".
TEST_F(CatalogListing, ReportsAnswerAsTheReferenceStatements) {
  for (const char* v : {"a", "m", "z", "gdrive"}) addVolume(v);
  struct Case {
    const char* name;
    ItemRow subject;
    std::vector<ItemRow> beside;
    bool unbacked;
  };
  auto row = [](const std::string& path, const std::string& volume, const std::string& chash, int64_t size = 10) {
    return ItemRow{.path = path, .volume = volume, .size = size, .chash = chash};
  };
  // The non-empty remote key is what makes the row remote. The hash defaults to "-", so unless a
  // case passes a real one, such a row can only match by name and size.
  auto remote = [](const std::string& path, const std::string& volume, int64_t size, const std::string& chash = "-") {
    return ItemRow{.path = path, .volume = volume, .size = size, .chash = chash, .remote = "k" + path};
  };
  auto gone = [](ItemRow r) {
    r.gone = true;
    return r;
  };
  auto kind = [](ItemRow r, Kind k) {
    r.kind = k;
    return r;
  };
  // Every case has its own hash, and the cases about remote twins have their own file names too,
  // so a row added for one case can't act as the backup of another. Keep this when adding cases: a
  // reused hash on a second volume would silently flip an earlier answer.
  const std::vector<Case> cases = {
      {"alone", row("/1/a.jpg", "m", "h1"), {}, true},
      {"a copy on a volume sorting before", row("/2/a.jpg", "m", "h2"), {row("/2/b.jpg", "a", "h2")}, false},
      {"a copy on a volume sorting after", row("/3/a.jpg", "m", "h3"), {row("/3/b.jpg", "z", "h3")}, false},
      {"copies on the same volume only",
       row("/4/a.jpg", "m", "h4"),
       {row("/4/b.jpg", "m", "h4"), row("/4/c.jpg", "m", "h4")},
       true},
      {"many copies here and one elsewhere",
       row("/5/a.jpg", "m", "h5"),
       {row("/5/b.jpg", "m", "h5"), row("/5/c.jpg", "m", "h5"), row("/5/d.jpg", "z", "h5")},
       false},
      {"the copy elsewhere is in the trash", row("/6/a.jpg", "m", "h6"), {gone(row("/6/b.jpg", "a", "h6"))}, true},
      {"a copy elsewhere of kind other", row("/7/a.jpg", "m", "h7"), {kind(row("/7/b.bin", "a", "h7"), Kind::other)},
       false},
      {"a remote twin elsewhere", row("/8/p8.jpg", "m", "h8", 5), {remote("/d/p8.jpg", "gdrive", 5)}, false},
      {"a remote twin of another size", row("/9/p9.jpg", "m", "h9", 5), {remote("/d/p9.jpg", "gdrive", 6)}, true},
      {"a remote twin whose name differs in case",
       row("/10/p10.jpg", "m", "h10", 5),
       {remote("/d/P10.jpg", "gdrive", 5)},
       true},
      {"a remote twin on the same volume", row("/11/p11.jpg", "m", "h11", 5), {remote("/d/p11.jpg", "m", 5)}, true},
      {"a remote twin in the trash", row("/12/p12.jpg", "m", "h12", 5), {gone(remote("/d/p12.jpg", "gdrive", 5))},
       true},
      {"a remote twin on a volume sorting before", row("/13/p13.jpg", "m", "h13", 5), {remote("/d/p13.jpg", "a", 5)},
       false},
      {"a remote copy with the same hash and another name",
       row("/14/a.jpg", "m", "h14"),
       {remote("/d/other.jpg", "gdrive", 1, "h14")},
       false},
      {"a local file of the same name and size elsewhere, other hash",
       row("/15/p15.jpg", "m", "h15", 5),
       {row("/x/p15.jpg", "a", "h15b", 5)},
       true},
      {"no hash yet", row("/16/a.jpg", "m", ""), {}, false},
      {"no hash to have", row("/17/a.jpg", "m", "-"), {}, false},
      {"in the trash", gone(row("/18/a.jpg", "m", "h18")), {}, false},
      {"of kind other", kind(row("/19/a.bin", "m", "h19"), Kind::other), {}, false},
      {"a video", kind(row("/20/a.mov", "m", "h20"), Kind::video), {}, true},
      {"remote itself", remote("/21/a.jpg", "m", 10, "h21"), {}, false},
  };
  // The ids are looked up by case name, so two cases with the same name would leave only the later
  // subject to be checked.
  std::map<std::string, int64_t> subjects;
  for (const Case& c : cases) {
    subjects[c.name] = add(c.subject);
    for (const ItemRow& r : c.beside) add(r);
  }

  auto ids = [&](const std::string& sql, const std::vector<Catalog::Value>& values) {
    auto rows = A::query(catalog, sql, values, [](const A::Row& r) { return r.integer(0); });
    return IDs(rows.begin(), rows.end());
  };
  const IDs all = catalog.reports().unbackedIDs("all");
  // The reference condition is a fragment that needs its outer table to be called i. Its top-level
  // terms are joined by AND alone, which lets the callers below put a volume test in front of it
  // without brackets.
  EXPECT_EQ(all, ids("SELECT i.id FROM items i WHERE " + kReferenceUnbacked, {}));
  // The hand-written answers are checked besides the reference statement, so a mistake shared by
  // the report and the reference would still be found.
  for (const Case& c : cases) EXPECT_EQ(all.count(subjects[c.name]) == 1, c.unbacked) << c.name;
  // This includes a volume that holds only remote rows, "gdrive", and a name without a volume,
  // "nope"; both must give an empty set, as the reference does.
  for (const char* v : {"a", "m", "z", "gdrive", "v1", "nope"}) {
    EXPECT_EQ(catalog.reports().unbackedIDs(v),
              ids("SELECT i.id FROM items i WHERE i.volume_uuid = ? AND " + kReferenceUnbacked, {std::string(v)}))
        << v;
  }
  auto reference = A::query(catalog,
                            "SELECT i.volume_uuid, COUNT(*), COALESCE(SUM(i.size), 0) FROM items i WHERE " +
                                kReferenceUnbacked + " GROUP BY i.volume_uuid",
                            {}, [](const A::Row& r) {
                              return Catalog::UnbackedVolume{r.text(0), r.integer(1), r.integer(2)};
                            });
  EXPECT_THAT(catalog.reports().unbacked(), ::testing::UnorderedElementsAreArray(reference));
  // This comparison includes the order, since both sides are sequences and the reference sorts by
  // name.
  EXPECT_EQ(catalog.trash().volumes(), A::query(catalog, kReferenceVolumes, {}, A::mapVolume));

  // A listing over a set of ids past the inline limit, and one past the
  // limit on a statement's parameters (ids without rows are skipped).
  addMany(600);
  const IDs stored = ids("SELECT id FROM items", {});
  std::string marks;
  // One placeholder is written per stored id, so three ids give "?,?,?". The number has to equal
  // the number of values bound later, which come from the same set.
  for (size_t n = 0; n < stored.size(); ++n) marks += n == 0 ? "?" : ",?";
  IDs every;
  // The range covers the ids of all rows in this small catalog, so filtering by it must give the
  // same listing as no filter at all.
  for (int64_t id = 1; id <= 300'000; ++id) every.insert(id);
  // Rows that tie on the sort key come in no fixed order: a listing is
  // compared as its sequence of keys and its set of ids.
  auto same = [](const std::vector<Catalog::Item>& got, const std::vector<Catalog::Item>& want, Order order) {
    auto keys = [&](const std::vector<Catalog::Item>& items) {
      std::vector<std::string> k;
      std::vector<int64_t> ids;
      for (const auto& item : items) {
        std::string name = item.name;
        // Only A to Z are folded, because SQLite's NOCASE does the same. A full Unicode lowering
        // would build keys that differ from those the database sorted by.
        for (char& c : name) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        k.push_back(order == Order::new_ ? std::to_string(item.mtime) : name);
        ids.push_back(item.id);
      }
      std::sort(ids.begin(), ids.end());
      return std::make_pair(k, ids);
    };
    // Two empty listings would compare as equal, so the expected side must first be shown to hold
    // something.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(keys(got), keys(want));
  };
  for (Order order : {Order::new_, Order::name}) {
    SCOPED_TRACE(Catalog::rawValue(order));
    // The limit of 700 is above the number of rows here. That matters for the comparison: if the
    // limit cut through rows with the same key, the two sides could keep different ids and both be
    // right.
    const std::string reference = A::selectItems(" WHERE gone_at IS NULL AND kind <> 'other' AND id IN (" + marks +
                                                 ") ORDER BY " +
                                                 (order == Order::new_ ? "mtime DESC" : "name COLLATE NOCASE ASC") +
                                                 " LIMIT 700");
    same(catalog.reports().newestItems(std::nullopt, 700, std::nullopt, stored, order),
         A::query(catalog, reference, std::vector<Catalog::Value>(stored.begin(), stored.end()), A::mapItem), order);
    same(catalog.reports().newestItems(std::nullopt, 700, std::nullopt, every, order),
         catalog.reports().newestItems(std::nullopt, 700, std::nullopt, std::nullopt, order), order);
  }
}

// The rows each hold a search word in a different place: directory, file name, text, transcript,
// tag or place. Their times all differ, so a ranking by time has a single right answer. The map
// gives each row a label, which lets the tests state expected results by label instead of id.
class CatalogWordSearch : public CatalogFixture {
 protected:
  CatalogWordSearch() {
    ids["bandung-path"] = add({.path = "/trip/bandung/a.jpg", .mtime = 10});
    ids["ocr"] = add({.path = "/i2.jpg", .mtime = 20, .ocr = "spanduk bandung"});
    ids["ocr-start"] = add({.path = "/i2b.jpg", .mtime = 25, .ocr = "Bandung kota"});
    // Here the word follows a line break and not a space. The row is absent from the results for
    // "bandung" in the tests below, which pins down that a line break does not count as the start
    // of a word.
    ids["ocr-linebreak"] = add({.path = "/i3.jpg", .mtime = 30, .ocr = "foo\nbandung"});
    ids["speech"] =
        add({.path = "/i4.mov", .kind = Kind::video, .mtime = 40, .duration = 5, .speech = "pantai di kuta"});
    ids["tag"] = add({.path = "/i5.jpg", .mtime = 50});
    catalog.organiser().addTag("Pantai", {ids["tag"]});
    ids["place"] = add({.path = "/i6.jpg", .mtime = 60, .place = "Pantai Kuta"});
    // This row matches both words but is among the oldest, so it can only come first through its
    // matches and not through its time.
    ids["both"] = add({.path = "/x/Pantai-Bandung.jpg", .mtime = 5});
    ids["other"] = add({.path = "/bandung.pdf", .kind = Kind::other, .mtime = 70});
    ids["gone"] = add({.path = "/bandung2.jpg", .mtime = 80, .gone = true});
    ids["phone"] = add({.path = "/bandung.mov", .kind = Kind::video, .mtime = 100, .source = "phone"});
    ids["accent"] = add({.path = "/élan.jpg", .mtime = 1});
  }
  // The order of the ids is kept, since the tests compare rankings. An id that belongs to no label
  // is dropped without a sign, so a result of that kind shows up as a shorter list.
  std::vector<std::string> names(const std::vector<int64_t>& found) {
    std::vector<std::string> out;
    for (int64_t id : found) {
      for (const auto& [name, i] : ids) {
        if (i == id) out.push_back(name);
      }
    }
    return out;
  }
  std::map<std::string, int64_t> ids;
};

// In the first case /x/Pantai-Bandung.jpg leads with two words despite its time of 5, and the
// seven rows with one word follow by time from 100 down to 10. Paths match anywhere, so "dung"
// finds the directory in /trip/bandung/a.jpg but not the text "spanduk bandung". Tags and places
// are searched here.
TEST_F(CatalogWordSearch, AnyWordRanksByMatchesThenTime) {
  struct Case {
    std::vector<std::string> words;
    std::optional<Kind> kind;
    int64_t limit;
    std::optional<std::string> source;
    std::vector<std::pair<std::string, int64_t>> found;  // name, words matched
  } cases[] = {
      {{"Bandung", "pantai"},
       {},
       20,
       {},
       {{"both", 2},
        {"phone", 1},
        {"place", 1},
        {"tag", 1},
        {"speech", 1},
        {"ocr-start", 1},
        {"ocr", 1},
        {"bandung-path", 1}}},
      {{"Bandung", "pantai"}, {}, 2, {}, {{"both", 2}, {"phone", 1}}},
      // Text and transcript match where the word begins them or follows a space.
      {{"ban"}, {}, 20, {}, {{"phone", 1}, {"ocr-start", 1}, {"ocr", 1}, {"bandung-path", 1}, {"both", 1}}},
      {{"dung"}, {}, 20, {}, {{"phone", 1}, {"bandung-path", 1}, {"both", 1}}},
      {{"bandung"}, Kind::other, 20, {}, {{"other", 1}}},
      {{"bandung"}, {}, 20, "phone", {{"phone", 1}}},
      {{"bandung"}, Kind::video, 20, "", {{"phone", 1}}},
      {{"ÉLAN"}, {}, 20, {}, {{"accent", 1}}},  // lower-cased in full before matching
      {{"nothing"}, {}, 20, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, int64_t>> found;
    for (const auto& m : catalog.itemsMatchingAny(c.words, c.kind, c.limit, c.source)) {
      // The lookup of a single id gives one label, and at(0) throws if the search returned a row
      // that the fixture did not label.
      found.emplace_back(names({m.item.id}).at(0), m.matched);
    }
    EXPECT_EQ(found, c.found) << c.words[0] << " " << c.limit;
  }
  StatementLog log(catalog);
  // Without words no row can match any of them, so the answer is empty and no statement runs. The
  // search for every word differs: there an empty list of words sets no condition and lists the
  // newest items.
  EXPECT_THAT(catalog.itemsMatchingAny({}, std::nullopt, 10, std::nullopt), IsEmpty());
  EXPECT_THAT(log.statements(), IsEmpty());
}

// For "bandung" the two rows with the word in the file name come first, at times 100 and 5, and
// then the rest at 25, 20 and 10. The last one has the word only in its directory, which makes it
// a match but not a name match.
TEST_F(CatalogWordSearch, EveryWordPutsNameMatchesFirst) {
  struct Case {
    std::vector<std::string> words;
    std::optional<Kind> kind;
    int64_t limit;
    std::optional<std::string> source;
    std::optional<IDs> only;
    std::vector<std::string> found;
  } cases[] = {
      {{"bandung", "PANTAI"}, {}, 20, {}, {}, {"both"}},
      // Names holding the word first, then newest; tags and places are not searched.
      {{"bandung"}, {}, 20, {}, {}, {"phone", "both", "ocr-start", "ocr", "bandung-path"}},
      {{"pantai"}, {}, 20, {}, {}, {"both", "speech"}},
      {{"bandung"}, Kind::other, 20, {}, {}, {"other"}},
      {{"bandung"}, {}, 20, "phone", {}, {"phone"}},
      {{}, {}, 3, {}, {}, {"phone", "place", "tag"}},
      {{}, Kind::video, 20, {}, {}, {"phone", "speech"}},
      {{"ÉLAN"}, {}, 20, {}, {}, {"accent"}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> found;
    for (const auto& item : catalog.reports().itemsMatching(c.words, c.kind, c.limit, c.source, c.only))
      found.push_back(item.id);
    EXPECT_EQ(names(found), c.found) << (c.words.empty() ? "-" : c.words[0]);
  }
  // Both ids match the word, and the text match is newer (20 against 5), so the older row can only
  // come first because its name holds the word. The ranking must therefore still apply within a
  // given set of ids.
  EXPECT_EQ(names({catalog.reports()
                       .itemsMatching({"bandung"}, std::nullopt, 20, std::nullopt, IDs{ids["ocr"], ids["both"]})
                       .at(0)
                       .id}),
            std::vector<std::string>{"both"});
  // As with the plain listing, an empty id set rules out every row, and the search has to return
  // before it reaches the database.
  StatementLog log(catalog);
  EXPECT_THAT(catalog.reports().itemsMatching({"bandung"}, std::nullopt, 10, std::nullopt, IDs{}), IsEmpty());
  EXPECT_THAT(log.statements(), IsEmpty());
}

}  // namespace
}  // namespace quorvin::test
