// The trash and remote rows on a real catalog file.
#include <gmock/gmock.h>

#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "support/CatalogFixture.h"

namespace quorvin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using CatalogTrash = CatalogFixture;

// Trashing 1200 ids takes three UPDATE statements, yet they must share one time, and an item
// trashed earlier must keep its own. The first item is therefore marked beforehand and given the
// time 5, which the current clock cannot produce.
TEST_F(CatalogTrash, MarkGoneUsesOneTimeAndKeepsEarlierTimes) {
  std::vector<int64_t> ids = addMany(1200);
  catalog.trash().markTrashed({ids[0]});
  A::run(catalog, "UPDATE items SET gone_at=5 WHERE id=?", {ids[0]});

  double before = now();
  {
    // The block ends the log before the test's own queries run.
    StatementLog log(catalog);
    catalog.trash().markTrashed(ids);
    auto chunks = log.startingWith("UPDATE items SET gone_at=");
    ASSERT_EQ(chunks.size(), 3u);
    // The time is bound first, and it is the same in every chunk.
    std::string time0 = chunks[0].substr(0, chunks[0].find(' ', 26));
    // The prefix "UPDATE items SET gone_at=" is 25 characters long, so the time starts at index
    // 25, and searching from 26 finds the space after it. The compared piece is the prefix plus
    // the time.
    for (const auto& s : chunks) EXPECT_EQ(s.substr(0, s.find(' ', 26)), time0);
  }
  EXPECT_EQ(real("SELECT gone_at FROM items WHERE id=?", {ids[0]}), 5);
  // COUNT(DISTINCT) skips NULLs, so 1 means a single time across the statements; that no item was
  // left unmarked shows in the empty itemPaths below.
  EXPECT_EQ(number("SELECT COUNT(DISTINCT gone_at) FROM items WHERE id <> ?", {ids[0]}), 1);
  EXPECT_GE(real("SELECT gone_at FROM items WHERE id=?", {ids[1]}), before);
  // A second markTrashed keeps the times.
  double first = real("SELECT gone_at FROM items WHERE id=?", {ids[1]});
  // Ids already in the trash and an id the catalog lacks are passed over without an error.
  catalog.trash().markTrashed({ids[1], ids[2], 999999});
  EXPECT_EQ(real("SELECT gone_at FROM items WHERE id=?", {ids[1]}), first);
  // Frames, tags and the rest stay; live queries stop seeing the items.
  EXPECT_EQ(number("SELECT COUNT(*) FROM items"), 1200);
  EXPECT_THAT(catalog.items().itemPaths("v1"), IsEmpty());
}

TEST_F(CatalogTrash, AWriteOverManyIdsTellsTheIdsItWentThroughFor) {
  std::vector<int64_t> ids = addMany(1200);
  // The second statement's ids hold one the catalog refuses.
  A::exec(catalog, "CREATE TRIGGER refuse BEFORE UPDATE OF gone_at ON items WHEN OLD.id = " + std::to_string(ids[700]) +
                       " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto markTrashed = [&](const std::vector<int64_t>& part) { catalog.trash().markTrashed(part); };
  // The refused id has index 700, inside the second group of 500. The first 500 stay written and
  // are returned; the ids at 500 to 699 are not, because their statement fails as a whole.
  std::vector<int64_t> written = Catalog::idsWritten(ids, markTrashed);
  EXPECT_EQ(written, std::vector<int64_t>(ids.begin(), ids.begin() + 500));
  EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE gone_at IS NOT NULL"), 500);
  // The refused item is still unmarked, so the update reaches it again and the trigger fires.
  // Called directly, markTrashed throws and does not say how far it came.
  EXPECT_THROW(catalog.trash().markTrashed(ids), Catalog::CatalogError);

  A::exec(catalog, "DROP TRIGGER refuse");
  // The first 500 were trashed by the earlier call and are returned all the same: the result lists
  // the ids gone through, not the rows changed.
  EXPECT_EQ(Catalog::idsWritten(ids, markTrashed), ids);
  EXPECT_THAT(Catalog::idsWritten({}, markTrashed), IsEmpty());
  EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE gone_at IS NOT NULL"), 1200);
}

TEST_F(CatalogTrash, ListLookUpAndRestore) {
  EXPECT_THAT(catalog.trash().trashedItems(), IsEmpty());
  int64_t live = add({.path = "/live.jpg"});
  int64_t older = add({.path = "/dir/old.mov", .kind = Catalog::Kind::video, .mtime = 12.5, .size = 99});
  int64_t newer = add({.path = "/new.txt", .kind = Catalog::Kind::other});
  // The times are written by hand because markTrashed stamps the current time, and the order and
  // the exact value are checked below.
  A::run(catalog, "UPDATE items SET gone_at=100 WHERE id=?", {older});
  A::run(catalog, "UPDATE items SET gone_at=200 WHERE id=?", {newer});

  auto gone = catalog.trash().trashedItems();
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].id, newer);  // most recently trashed first
  EXPECT_EQ(gone[1], (Catalog::TrashedItem{older, "v1", "/dir/old.mov", "old.mov", "video", 12.5, 99, 100}));
  EXPECT_EQ(catalog.trash().trashedItem("v1", "/dir/old.mov"), gone[1]);
  // A live item and a missing path give the same answer, so nullopt only says that the path is not
  // in the trash.
  EXPECT_EQ(catalog.trash().trashedItem("v1", "/live.jpg"), std::nullopt);
  EXPECT_EQ(catalog.trash().trashedItem("v1", "/missing"), std::nullopt);

  // The stored kind text is handed back unparsed.
  A::run(catalog, "UPDATE items SET kind='Movie' WHERE id=?", {older});
  EXPECT_EQ(catalog.trash().trashedItem("v1", "/dir/old.mov")->kind, "Movie");

  EXPECT_FALSE(catalog.trash().restore(live));  // live: unchanged
  EXPECT_TRUE(catalog.trash().restore(older));
  EXPECT_FALSE(catalog.trash().restore(older)) << "only the call that brought it back says so";
  EXPECT_FALSE(catalog.trash().restore(424242));
  // The restore calls that returned false changed nothing: the other trashed item is still there,
  // alone.
  EXPECT_THAT(catalog.trash().trashedItems(), ElementsAre(::testing::Field(&Catalog::TrashedItem::id, newer)));
  EXPECT_TRUE(catalog.items().itemSignature("v1", "/dir/old.mov"));
}

TEST_F(CatalogTrash, MoveItemKeepsItsIdOrFailsOnATakenPath) {
  // The frame is there to show that a move keeps what hangs on the item's id.
  int64_t a =
      catalog.items().upsertItem({"v1", "/a.jpg", Catalog::Kind::photo, 1, 1, {{-1, {1.0f}}}, "", "", 0, "", ""});
  add({.path = "/b.jpg"});
  catalog.trash().moveItem(a, "/trip/renamed.jpg");
  EXPECT_EQ(catalog.items().items({a}, false).at(0).name, "renamed.jpg");
  EXPECT_EQ(catalog.items().items({a}, false).at(0).relativePath, "/trip/renamed.jpg");
  EXPECT_EQ(catalog.items().frames(a).size(), 1u);

  // The new path belongs to another row, so the UNIQUE constraint refuses the move, and both rows
  // keep their paths.
  EXPECT_THAT(errorOf([&] { catalog.trash().moveItem(a, "/b.jpg"); }), ::testing::HasSubstr("step: UNIQUE"));
  EXPECT_THAT(texts("SELECT rel_path FROM items ORDER BY id"), ElementsAre("/trip/renamed.jpg", "/b.jpg"));
}

TEST_F(CatalogTrash, RemoteRows) {
  struct Case {
    std::string chash, source, wantHash, wantSource;
  } cases[] = {
      {"", "?", "-", ""},
      {"abc", "camera", "abc", "camera"},
      {"-", "", "-", ""},
  };
  // setRemote also settles the other two columns: an empty chash becomes "-" and a source of "?"
  // becomes empty, while other values stay. The three rows remain on v1 with their keys and are
  // counted again near the end.
  for (const Case& c : cases) {
    // The path is built from the case's values because paths must be unique within a volume:
    // "/r?", "/rabccamera", "/r-".
    int64_t id = add({.path = "/r" + c.chash + c.source, .chash = c.chash, .source = c.source});
    catalog.trash().setRemote(id, "key-" + std::to_string(id));
    EXPECT_THAT(texts("SELECT chash || '|' || source || '|' || remote FROM items WHERE id=?", {id}),
                ElementsAre(c.wantHash + "|" + c.wantSource + "|key-" + std::to_string(id)));
  }

  addVolume("gdrive:me");
  int64_t r1 = add({.path = "/x.jpg", .volume = "gdrive:me", .mtime = 3, .size = 30, .remote = "k1"});
  int64_t r2 =
      add({.path = "/y.mov", .kind = Catalog::Kind::video, .volume = "gdrive:me", .remote = "k2", .gone = true});
  add({.path = "/dup.jpg", .volume = "gdrive:me", .remote = "k1"});
  int64_t local = add({.path = "/z.jpg", .volume = "gdrive:me"});

  // Four rows are on this volume: two share k1, one has k2 and one has no key, which leaves two
  // entries.
  auto rows = catalog.trash().remoteItems("gdrive:me");
  ASSERT_EQ(rows.size(), 2u);
  // Of two rows with one key, the first SQLite yields wins.
  auto yielded = A::query(catalog, "SELECT remote, id FROM items WHERE volume_uuid=? AND remote <> ''", {"gdrive:me"},
                          [](const A::Row& r) { return std::make_pair(r.text(0), r.integer(1)); });
  // The expected winner is looked up rather than assumed to be r1, since a query without ORDER BY
  // leaves the row order to SQLite.
  auto firstK1 = std::find_if(yielded.begin(), yielded.end(), [](auto& p) { return p.first == "k1"; });
  EXPECT_EQ(rows.at("k1").id, firstK1->second);
  EXPECT_EQ(rows.at("k2"), (Catalog::RemoteRow{r2, "/y.mov", 1'700'000'000, 100, "video"}));  // trashed ones too
  // With the duplicate gone, r1 is the only row for k1, so all its fields can be compared.
  test::deleteItem(catalog, "gdrive:me", "/dup.jpg");
  EXPECT_EQ(catalog.trash().remoteItems("gdrive:me").at("k1"), (Catalog::RemoteRow{r1, "/x.jpg", 3, 30, "photo"}));
  EXPECT_THAT(catalog.trash().remoteItems("v1"), ::testing::SizeIs(3));

  // The trashed r2 still gives its key, while the item without a key and the unknown id are left
  // out rather than returned empty.
  EXPECT_THAT(catalog.trash().remotes({r2, local, 777}), UnorderedElementsAre(std::make_pair(r2, std::string("k2"))));
  EXPECT_THAT(catalog.trash().remotes({local}), IsEmpty());
  StatementLog log(catalog);
  EXPECT_THAT(catalog.trash().remotes({}), IsEmpty());
  EXPECT_THAT(log.statements(), IsEmpty());
}

}  // namespace
}  // namespace quorvin::test
