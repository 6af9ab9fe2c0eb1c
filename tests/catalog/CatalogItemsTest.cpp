// Volume and item writes on a real catalog file.
#include <gmock/gmock.h>

#include <cmath>
#include <thread>

#include "catalog/ItemStore.h"
#include "catalog/OrganiserStore.h"
#include "catalog/PeopleStore.h"
#include "catalog/TrashStore.h"
#include "support/CatalogFixture.h"

namespace quorvin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Kind = Catalog::Kind;

using CatalogVolumes = CatalogFixture;

// A volume is keyed by its uuid, while the list is sorted by name, so the positions used below
// depend on the names given here. v1 comes from the fixture.
TEST_F(CatalogVolumes, UpsertOfflineListAndDelete) {
  // Taken before the first write, so that a last_seen set by the upsert can't be smaller.
  double before = now();
  catalog.trash().upsertVolume("v2", "Beta", std::nullopt);
  catalog.trash().upsertVolume("v3", "Alpha", std::string("/media/alpha"));
  auto vols = catalog.trash().volumes();
  ASSERT_EQ(vols.size(), 3u);
  EXPECT_EQ(vols[0].uuid, "v3");  // by name: Alpha, Beta, v1
  EXPECT_EQ(vols[0].mountPath, "/media/alpha");
  EXPECT_GE(vols[0].lastSeen, before);
  // A volume without a mount path is one that is not connected; the row is listed all the same.
  EXPECT_EQ(vols[1].mountPath, std::nullopt);

  // A second upsert takes the new name, mount path and time.
  A::run(catalog, "UPDATE volumes SET last_seen=5 WHERE uuid='v2'", {});
  // last_seen was just forced to 5, so the check against the earlier time passes only if this
  // upsert writes it anew.
  catalog.trash().upsertVolume("v2", "Gamma", std::string("/media/g"));
  // Gamma still sorts between Alpha and v1, so v2 keeps position 1.
  auto v2 = catalog.trash().volumes()[1];
  EXPECT_EQ(v2.name, "Gamma");
  EXPECT_EQ(v2.mountPath, "/media/g");
  EXPECT_GE(v2.lastSeen, before);

  // Going offline clears the mount path but keeps the volume and its items, which are counted
  // below.
  catalog.trash().setVolumeOffline("v2");
  EXPECT_EQ(catalog.trash().volumes()[1].mountPath, std::nullopt);

  // The count is of live items; deleting returns trashed ids too.
  int64_t a = add({.path = "/a.jpg", .volume = "v2"});
  int64_t b = add({.path = "/b.jpg", .volume = "v2", .gone = true});
  add({.path = "/c.jpg"});
  EXPECT_EQ(catalog.trash().volumes()[1].itemCount, 1);
  // The returned ids cover the trashed /b.jpg, although the item count above was 1. A caller
  // cleaning up by id therefore gets every removed row.
  EXPECT_THAT(catalog.trash().deleteVolume("v2"), UnorderedElementsAre(a, b));
  EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE volume_uuid='v2'"), 0);
  // The remaining row is /c.jpg on v1: the deletion stays within its own volume.
  EXPECT_EQ(number("SELECT COUNT(*) FROM items"), 1);
  EXPECT_EQ(catalog.trash().volumes().size(), 2u);
}

// Where a path exists on both volumes, one row has to give way. The five paths cover the cases: no
// counterpart, both live, each side alone live, and both trashed.
TEST_F(CatalogVolumes, RemapMovesItemsAndLiveItemsWinOverTrashedOnes) {
  addVolume("old");
  catalog.trash().upsertVolume("new", "New", std::string("/m/new"));
  // A fixed time that no clock would give now, so the check below can tell whether the remap
  // touched it.
  A::run(catalog, "UPDATE volumes SET last_seen=42 WHERE uuid='new'", {});
  int64_t onlyOld = add({.path = "/a.jpg", .volume = "old"});
  add({.path = "/b.jpg", .volume = "old"});
  int64_t newB = add({.path = "/b.jpg", .volume = "new"});
  int64_t oldC = add({.path = "/c.jpg", .volume = "old"});
  add({.path = "/c.jpg", .volume = "new", .gone = true});
  add({.path = "/d.jpg", .volume = "old", .gone = true});
  int64_t newD = add({.path = "/d.jpg", .volume = "new"});
  add({.path = "/e.jpg", .volume = "old", .gone = true});
  int64_t newE = add({.path = "/e.jpg", .volume = "new", .gone = true});
  // The tag hangs on the id of the old row. It survives only if the winning source row is moved
  // itself and not copied into a new one.
  catalog.organiser().addTag("kept", {oldC});

  catalog.trash().remapVolume("old", "new", "Renamed", "/m/renamed");

  // Reads id and trash state together, since the path alone would not tell which of the two rows
  // won.
  auto rows = A::query(catalog, "SELECT rel_path, id, gone_at IS NOT NULL FROM items ORDER BY rel_path", {},
                       [](const A::Row& r) { return std::make_tuple(r.text(0), r.integer(1), r.flag(2)); });
  EXPECT_THAT(rows, ElementsAre(std::make_tuple("/a.jpg", onlyOld, false),  // moved, same id
                                std::make_tuple("/b.jpg", newB, false),     // live target wins over live source
                                std::make_tuple("/c.jpg", oldC, false),     // live source wins over trashed target
                                std::make_tuple("/d.jpg", newD, false),     // live target wins over trashed source
                                std::make_tuple("/e.jpg", newE, true)));    // both trashed: the target stays
  EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE volume_uuid <> 'new'"), 0);
  EXPECT_THAT(texts("SELECT tag FROM item_tags WHERE item_id=?", {oldC}), ElementsAre("kept"));

  auto vols = catalog.trash().volumes();
  // The two left are the fixture's v1 and the target.
  ASSERT_EQ(vols.size(), 2u);  // "old" is gone
  auto target = std::find_if(vols.begin(), vols.end(), [](auto& v) { return v.uuid == "new"; });
  EXPECT_EQ(target->name, "Renamed");
  EXPECT_EQ(target->mountPath, "/m/renamed");
  EXPECT_EQ(target->lastSeen, 42);  // an existing target keeps its last_seen

  // A new target is created and seen now.
  double before = now();
  // This time the target does not exist beforehand. All five rows move, the trashed /e.jpg among
  // them, and nothing collides.
  catalog.trash().remapVolume("new", "fresh", "Fresh", "/m/fresh");
  EXPECT_GE(real("SELECT last_seen FROM volumes WHERE uuid='fresh'"), before);
  EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE volume_uuid='fresh'"), 5);
}

TEST_F(CatalogVolumes, RemapOntoItselfRunsNothingAndAFailureUndoesAll) {
  addVolume("old");
  add({.path = "/a.jpg", .volume = "old"});
  {
    // With the same uuid on both sides the call returns before any statement, so the new name and
    // mount path are not applied either. Treating it as a normal remap would end in deleting the
    // volume it has just filled.
    StatementLog log(catalog);
    catalog.trash().remapVolume("old", "old", "X", "/x");
    EXPECT_THAT(log.statements(), IsEmpty());
  }
  // Refuses the removal of the old volume row, so the remap fails partway through its work.
  failOn("DELETE", "volumes", "old.uuid = 'old'");
  EXPECT_EQ(errorOf([&] { catalog.trash().remapVolume("old", "new", "New", "/m/new"); }), "step: refused by test");
  // The item is back under the old volume and no target row is left, so the whole remap has to run
  // as one transaction.
  EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE volume_uuid='old'"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM volumes WHERE uuid='new'"), 0);
}

using CatalogItems = CatalogFixture;

// Checks the stored row through plain SQL, so a mistake made alike in writing and reading can't
// cancel itself out.
TEST_F(CatalogItems, UpsertWritesTheRowAndItsFramesInOrder) {
  double before = now();
  // The frame times 0.5, 2.5, 1.0 are deliberately unsorted and the middle embedding is empty, so
  // that the insertion order and the storage of an empty vector can both be seen.
  int64_t id = catalog.items().upsertItem({"v1",
                                           "/trip/clip.mov",
                                           Kind::video,
                                           1'650'000'000.5,
                                           123456,
                                           {{0.5, {1.0f, -2.0f}}, {2.5, {}}, {1.0, {3.0f}}},
                                           "some text",
                                           "abc123",
                                           12.5,
                                           "Canon EOS",
                                           "camera"});
  auto row = A::query(catalog,
                      "SELECT volume_uuid,rel_path,name,kind,mtime,size,indexed_at,ocr,chash,duration,device,source,"
                      "speech,gps,place,gone_at IS NULL,remote FROM items WHERE id=?",
                      {id}, [](const A::Row& r) {
                        // Column 6, indexed_at, is skipped because it holds the time of the write.
                        // It is checked separately below against a lower and an upper bound.
                        return std::vector<std::string>{r.text(0),
                                                        r.text(1),
                                                        r.text(2),
                                                        r.text(3),
                                                        std::to_string(r.real(4)),
                                                        std::to_string(r.integer(5)),
                                                        r.text(7),
                                                        r.text(8),
                                                        std::to_string(r.real(9)),
                                                        r.text(10),
                                                        r.text(11),
                                                        r.text(12),
                                                        r.text(13),
                                                        r.text(14),
                                                        std::to_string(r.integer(15)),
                                                        r.text(16)};
                      });
  // The name is the last component of the path. The final five values are what a new row starts
  // with: no speech, position "?" for not looked up yet, no place, live, not remote.
  EXPECT_THAT(row.at(0), ElementsAre("v1", "/trip/clip.mov", "clip.mov", "video", "1650000000.500000", "123456",
                                     "some text", "abc123", "12.500000", "Canon EOS", "camera", "", "?", "", "1", ""));
  double indexed = real("SELECT indexed_at FROM items WHERE id=?", {id});
  EXPECT_GE(indexed, before);
  EXPECT_LE(indexed, now());

  // Frames in list order; an empty embedding is an empty BLOB, not NULL.
  auto frames =
      A::query(catalog, "SELECT item_id, ts, typeof(emb), length(emb) FROM frames ORDER BY id", {},
               [](const A::Row& r) { return std::make_tuple(r.integer(0), r.real(1), r.text(2), r.integer(3)); });
  // An embedding takes four bytes per float, so two values give 8 bytes, none gives 0 and one
  // gives 4.
  EXPECT_THAT(frames, ElementsAre(std::make_tuple(id, 0.5, "blob", 8), std::make_tuple(id, 2.5, "blob", 0),
                                  std::make_tuple(id, 1.0, "blob", 4)));
  EXPECT_THAT(catalog.items().frames(id).front().embedding, ElementsAre(1.0f, -2.0f));

  // An empty frame list is valid: the item is written and simply has no frames.
  int64_t bare = catalog.items().upsertItem({"v1", "/b.jpg", Kind::photo, 0, 0, {}, "", "", 0, "", ""});
  EXPECT_THAT(catalog.items().frames(bare), IsEmpty());
  // An empty source is stored as "" and not as "?", so the item counts as looked up and stays off
  // the list of items without a device.
  EXPECT_EQ(texts("SELECT source FROM items WHERE id=?", {bare}), std::vector<std::string>{""});
}

TEST_F(CatalogItems, TextsHoldingANulKeepEverythingAfterIt) {
  // The length is needed: built from the literal alone, the string would end at the NUL after
  // "vor". The eight bytes are three letters, the NUL and four letters.
  const std::string text("vor\0nach", 8);
  int64_t id = catalog.items().upsertItem({"v1", "/a.jpg", Kind::photo, 1, 1, {}, text, "", 0, "", ""});
  catalog.items().setSpeech(id, text);
  catalog.organiser().addTag(text, {id});
  int64_t person = catalog.people().newPerson();
  catalog.people().setPersonName(person, text);

  // The two members are the recognised text from the upsert and the speech set afterwards.
  EXPECT_EQ(catalog.items().readText(id), (Catalog::ItemText{text, text}));
  EXPECT_THAT(catalog.organiser().tags({id})[id], ElementsAre(text));
  struct Case {
    std::string sql;
    int64_t key;
  };
  // Reads the columns directly as well, to show that the full text is what was stored, for each of
  // the four write paths used above.
  for (const Case& c : std::vector<Case>{{"SELECT ocr FROM items WHERE id=?", id},
                                         {"SELECT speech FROM items WHERE id=?", id},
                                         {"SELECT tag FROM item_tags WHERE item_id=?", id},
                                         {"SELECT name FROM people WHERE id=?", person}}) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(texts(c.sql, {c.key}), std::vector<std::string>{text});
  }
}

// An upsert on an existing path removes the old row and inserts a new one. Whatever hung on the
// old id goes with it, tags and collection entries included, and is not carried over.
TEST_F(CatalogItems, ReplacementGetsANewIdAndTakesEverythingOfTheOldRow) {
  int64_t first = catalog.items().upsertItem({"v1", "/a.jpg", Kind::photo, 1, 1, {{-1, {1.0f}}}, "", "", 0, "", ""});
  catalog.organiser().addTag("beach", {first});
  A::run(catalog, "INSERT INTO search_feedback(query,qemb,item_id,signal,at) VALUES('q',x'',?,1,0)", {first});
  // The first collection in a new catalog gets id 1, which the next statement relies on.
  A::run(catalog, "INSERT INTO collections(name,created_at) VALUES('c',0)", {});
  A::run(catalog, "INSERT INTO collection_items(collection_id,item_id,added_at) VALUES(1,?,0)", {first});
  A::run(catalog, "INSERT INTO faces(item_id,person_id,x,y,w,h,emb) VALUES(?,1,0,0,1,1,x'')", {first});
  // The old row is put in the trash first, so the upsert also has to find and replace a trashed
  // row at the same path.
  catalog.trash().markTrashed({first});

  int64_t second = catalog.items().upsertItem({"v1", "/a.jpg", Kind::photo, 2, 2, {{-1, {2.0f}}}, "", "", 0, "", ""});
  // The old row had the highest id, which a plain SQLite rowid could hand out again after the
  // deletion. An id kept from before must not lead to the new row.
  EXPECT_NE(second, first);
  // The fourth member, left out here, defaults to true: the row has frames.
  EXPECT_EQ(catalog.items().itemSignature("v1", "/a.jpg"), (Catalog::ItemSignature{second, 2, 2}));  // live again
  // Counts by the old id in every table that was given a row above, so a table left out of the
  // cleanup is named in the failure.
  for (const char* table : {"frames", "item_tags", "search_feedback", "collection_items", "faces"}) {
    EXPECT_EQ(number(std::string("SELECT COUNT(*) FROM ") + table + " WHERE item_id=?", {first}), 0) << table;
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE id=?", {first}), 0);
  EXPECT_EQ(catalog.items().frames(second).size(), 1u);
}

TEST_F(CatalogItems, AFailedUpsertWritesNothingAndKeepsTheOldRow) {
  // No volume row: the foreign key refuses the insert.
  EXPECT_THAT(errorOf([&] {
                catalog.items().upsertItem({"nowhere", "/a.jpg", Kind::photo, 0, 0, {}, "", "", 0, "", ""});
              }),
              HasSubstr("step: FOREIGN KEY"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM items"), 0);

  // A frame that fails rolls back the removal of the old row too.
  int64_t old = catalog.items().upsertItem({"v1", "/a.jpg", Kind::photo, 1, 1, {{-1, {1.0f}}}, "", "", 0, "", ""});
  // The upsert below has frames at times 1 and 7. The trigger lets the first in and refuses the
  // second, so the failure comes when part of the new item is already written.
  failOn("INSERT", "frames", "new.ts = 7");
  EXPECT_EQ(
      errorOf([&] {
        catalog.items().upsertItem({"v1", "/a.jpg", Kind::photo, 2, 2, {{1, {1.0f}}, {7, {2.0f}}}, "", "", 0, "", ""});
      }),
      "step: refused by test");
  // Id, time and size are those of the first write, so the old row was restored and not written
  // again.
  EXPECT_EQ(catalog.items().itemSignature("v1", "/a.jpg"), (Catalog::ItemSignature{old, 1, 1}));
  // The one frame is the old item's. The new frame at time 1, which had gone in, was rolled back
  // as well.
  EXPECT_EQ(number("SELECT COUNT(*) FROM frames"), 1);
}

// Each upsert must return the id of its own row. If the id were read after another thread's
// insert, the path or the frame below would belong to a different item.
TEST_F(CatalogItems, ConcurrentUpsertsEachGetTheirOwnRowAndFrames) {
  constexpr int kThreads = 4, kEach = 20;
  // The outer vector has its full size before the threads start, and each thread appends only to
  // its own slot, so no lock is needed here.
  std::vector<std::vector<std::pair<int64_t, std::string>>> written(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i) + ".jpg";
        // Unique for each item, because i stays below 1000: thread 3 and item 19 give 3019. Whole
        // numbers this small are exact in a float, so they can be compared with ==.
        float mark = static_cast<float>(t * 1000 + i);
        written[t].emplace_back(
            catalog.items().upsertItem({"v1", path, Kind::photo, 1, 1, {{-1, {mark}}}, "", "", 0, "", ""}), path);
      }
    });
  }
  // The results may be read only after every thread has finished.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      auto [id, path] = written[t][i];
      EXPECT_THAT(texts("SELECT rel_path FROM items WHERE id=?", {id}), ElementsAre(path));
      auto frames = catalog.items().frames(id);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].embedding.at(0), static_cast<float>(t * 1000 + i));
    }
  }
}

TEST_F(CatalogItems, SignaturesPathsAndSingleDeletes) {
  // 10.25 has an exact binary form, so the time can be compared for equality after the round trip
  // through the database.
  int64_t live = add({.path = "/live.jpg", .mtime = 10.25, .size = 7});
  int64_t gone = add({.path = "/gone.jpg", .gone = true});
  add({.path = "/other.jpg", .volume = "v1"});
  // Written without frames: the signature says so.
  EXPECT_EQ(catalog.items().itemSignature("v1", "/live.jpg"), (Catalog::ItemSignature{live, 10.25, 7, false}));
  EXPECT_EQ(catalog.items().itemSignatures("v1").at("/live.jpg"), (Catalog::ItemSignature{live, 10.25, 7, false}));
  // A trashed item, an unknown path and an unknown volume all give nullopt, so the caller can't
  // tell them apart by the signature.
  EXPECT_EQ(catalog.items().itemSignature("v1", "/gone.jpg"), std::nullopt);
  EXPECT_EQ(catalog.items().itemSignature("v1", "/missing.jpg"), std::nullopt);
  EXPECT_EQ(catalog.items().itemSignature("v2", "/live.jpg"), std::nullopt);

  auto paths = catalog.items().itemPaths("v1");
  // /live.jpg and /other.jpg; the trashed item is not listed.
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_THAT(paths, ::testing::Contains(Catalog::ItemPath{live, "/live.jpg"}));

  test::deleteItem(catalog, "v1", "/gone.jpg");  // trashed rows go too
  test::deleteItem(catalog, "v1", "/live.jpg");
  EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE id IN (?,?)", {live, gone}), 0);

  // The counterpart to /live.jpg: with a frame stored, the last member turns true, both in the
  // single lookup and in the one for the whole volume.
  const int64_t framed =
      catalog.items().upsertItem({"v1", "/framed.jpg", Kind::photo, 3, 4, {{-1, {1.0f}}}, "", "", 0, "", ""});
  EXPECT_EQ(catalog.items().itemSignature("v1", "/framed.jpg"), (Catalog::ItemSignature{framed, 3, 4, true}));
  EXPECT_EQ(catalog.items().itemSignatures("v1").at("/framed.jpg"), (Catalog::ItemSignature{framed, 3, 4, true}));
}

TEST_F(CatalogItems, DeleteByPrefixTakesWholeComponentsLiterally) {
  // v2 gets the same paths as v1 and must keep them all, whatever prefix is deleted on v1.
  addVolume("v2");
  // The names are near misses of each other: "_" and "%" would act as wildcards in a LIKE pattern,
  // /A differs from /a only in case, /Photos2 merely begins like /Photos, and relative.jpg has no
  // leading slash.
  const std::vector<std::string> paths = {
      "/raw_2019",   "/raw_2019/a.jpg", "/raw-2019/a.jpg", "/raw_2019x.jpg", "/rawX2019/b.jpg", "/a",
      "/a/b.jpg",    "/ab.jpg",         "/A/b.jpg",        "/Photos/x.jpg",  "/Photos2/x.jpg",  "/100%/x.jpg",
      "/100x/x.jpg", "/100%x/y.jpg",    "/été/x.jpg",      "relative.jpg"};
  // A prefix takes the path itself and everything below it. With a slash at the end it takes just
  // what lies below, so "/a/" leaves /a. "/100%" takes /100%/x.jpg but neither /100x/x.jpg nor
  // /100%x/y.jpg.
  struct Case {
    std::string prefix;
    std::vector<std::string> deleted;
  } cases[] = {
      {"/raw_2019", {"/raw_2019", "/raw_2019/a.jpg"}},
      {"/a", {"/a", "/a/b.jpg"}},
      {"/a/", {"/a/b.jpg"}},
      {"/Photos", {"/Photos/x.jpg"}},
      {"/100%", {"/100%/x.jpg"}},
      {"/été", {"/été/x.jpg"}},
      {"/missing", {}},
      {"/",
       {"/raw_2019", "/raw_2019/a.jpg", "/raw-2019/a.jpg", "/raw_2019x.jpg", "/rawX2019/b.jpg", "/a", "/a/b.jpg",
        "/ab.jpg", "/A/b.jpg", "/Photos/x.jpg", "/Photos2/x.jpg", "/100%/x.jpg", "/100x/x.jpg", "/100%x/y.jpg",
        "/été/x.jpg"}},
  };
  for (const Case& c : cases) {
    A::run(catalog, "DELETE FROM items", {});
    std::map<int64_t, std::string> byID;
    bool trash = false;
    for (const auto& p : paths) {
      // The flag flips with each path, starting with the trash, so the deletion has to reach
      // trashed and live rows alike.
      byID[add({.path = p, .gone = (trash = !trash)})] = p;  // every other one in the trash
      add({.path = p, .volume = "v2"});
    }
    std::vector<std::string> deleted;
    // Only ids from v1 are in the map, so at() throws if the deletion returns an item of v2.
    for (int64_t id : catalog.items().deleteItems("v1", c.prefix)) deleted.push_back(byID.at(id));
    EXPECT_EQ(sorted(deleted), sorted(c.deleted)) << c.prefix;
    std::vector<std::string> left = texts("SELECT rel_path FROM items WHERE volume_uuid='v1'");
    // Rows left and ids returned must add up to all paths: a row deleted without being reported,
    // or reported without being deleted, breaks the sum.
    EXPECT_EQ(left.size() + deleted.size(), paths.size()) << c.prefix;
    for (const auto& d : c.deleted) EXPECT_EQ(std::count(left.begin(), left.end(), d), 0) << c.prefix << " " << d;
    EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE volume_uuid='v2'"), static_cast<int64_t>(paths.size()));
  }
}

// Long id lists are split into statements of at most 500 ids. Each statement succeeds or fails as
// a whole, but there is no transaction around them all, so a failure keeps the chunks already
// done.
TEST_F(CatalogItems, WritesByIdGoInChunksOf500AndStopAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::function<void(Catalog&, const std::vector<int64_t>&)> write;
    const char* statement;
    const char* event;    // what the write does to a row
    const char* changed;  // rows the write has not reached
  } cases[] = {
      {"deleteItems", [](Catalog& c, const std::vector<int64_t>& ids) { c.items().deleteItems(ids); },
       "DELETE FROM items WHERE id IN (", "DELETE", "SELECT COUNT(*) FROM items WHERE kind='x'"},
      {"markGone", [](Catalog& c, const std::vector<int64_t>& ids) { c.trash().markTrashed(ids); },
       "UPDATE items SET gone_at=", "UPDATE", "SELECT COUNT(*) FROM items WHERE kind='x' AND gone_at IS NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    A::run(catalog, "DELETE FROM items", {});
    // 1001 ids make two full chunks and a last one with a single id.
    std::vector<int64_t> ids = addMany(1001, "x");

    {
      StatementLog log(catalog);
      // An empty list must not run a statement at all.
      c.write(catalog, {});
      EXPECT_THAT(log.statements(), IsEmpty());
    }

    // The chunk that holds id 600 fails: the first 500 are done, the rest not.
    std::string trigger = failOn(c.event, "items", "old.id = " + std::to_string(ids[600]));
    {
      StatementLog log(catalog);
      EXPECT_EQ(errorOf([&] { c.write(catalog, ids); }), "step: refused by test");
      // Two statements were started: the one that succeeded and the one that was refused. The
      // third chunk is not tried.
      EXPECT_EQ(log.startingWith(c.statement).size(), 2u);
    }
    // 1001 less the first 500. The ids from 500 to 599 come before the refused one in their chunk,
    // yet count as not done, because SQLite undoes the whole statement.
    EXPECT_EQ(number(c.changed), 501);
    // Without this the second run would be refused at the same row.
    A::exec(catalog, "DROP TRIGGER " + trigger);

    StatementLog log(catalog);
    // The full list is passed again although the first 500 are done. Repeating them is harmless,
    // and they still take up a chunk.
    c.write(catalog, ids);
    auto chunks = log.startingWith(c.statement);
    ASSERT_EQ(chunks.size(), 3u);
    std::vector<long> sizes;
    // The ids are separated by commas and the statement has no others, so commas plus one is the
    // number of ids in the chunk.
    for (const auto& s : chunks) sizes.push_back(std::count(s.begin(), s.end(), ',') + 1);
    EXPECT_THAT(sizes, ElementsAre(500, 500, 1));
    EXPECT_EQ(number(c.changed), 0);
  }
}

// A file counts as unchanged when its size is equal and its time differs by less than one second
// in either direction. The row is then kept, and otherwise it is replaced under a new id.
TEST_F(CatalogItems, OtherFilesComeBackUnchangedOrAreReplaced) {
  // Stored is the row beforehand and file is what the scan reports. At 100.999 against 100.0 the
  // row is kept; at 101.0 the difference is exactly one second and the row is replaced.
  struct Case {
    std::string name;
    ItemRow stored;
    Catalog::OtherFile file;
    bool keepsRow;
  } cases[] = {
      {"mtime within 0.999 s", {.path = "/a.pdf", .mtime = 100.0, .size = 5}, {"/a.pdf", 100.999, 5}, true},
      {"earlier by 0.999 s", {.path = "/a.pdf", .mtime = 100.0, .size = 5}, {"/a.pdf", 99.001, 5}, true},
      {"unchanged in the trash",
       {.path = "/a.pdf", .mtime = 100.0, .size = 5, .gone = true},
       {"/a.pdf", 100.5, 5},
       true},
      {"a photo row that passes",
       {.path = "/a.jpg", .kind = Kind::photo, .mtime = 100.0, .size = 5},
       {"/a.jpg", 100, 5},
       true},
      {"mtime off by exactly 1 s", {.path = "/a.pdf", .mtime = 100.0, .size = 5}, {"/a.pdf", 101.0, 5}, false},
      {"size changed", {.path = "/a.pdf", .mtime = 100.0, .size = 5}, {"/a.pdf", 100.0, 6}, false},
      {"changed in the trash", {.path = "/a.pdf", .mtime = 100.0, .size = 5, .gone = true}, {"/a.pdf", 300, 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    A::run(catalog, "DELETE FROM items", {});
    int64_t id = add(c.stored);
    catalog.items().upsertOthers("v1", {c.file});
    auto rows = A::query(catalog, "SELECT id, kind, chash, gps, source, gone_at IS NULL, mtime, size FROM items", {},
                         [](const A::Row& r) {
                           return std::make_tuple(r.integer(0), r.text(1), r.text(2), r.text(3), r.text(4), r.flag(5),
                                                  r.real(6), r.integer(7));
                         });
    ASSERT_EQ(rows.size(), 1u);
    auto [newID, kind, chash, gps, source, live, mtime, size] = rows[0];
    // Holds in both branches: an unchanged file found in the trash is brought back in its own row,
    // a changed one through the new row.
    EXPECT_TRUE(live);
    if (c.keepsRow) {
      EXPECT_EQ(newID, id);
      // A kept row keeps its kind, so a photo passed in this list does not turn into an "other"
      // item.
      EXPECT_EQ(kind, Catalog::rawValue(c.stored.kind));
      // The stored time is not moved to the reported one, so later differences are still measured
      // from the original value.
      EXPECT_EQ(mtime, c.stored.mtime);
    } else {
      EXPECT_NE(newID, id);
      // "-" for the hash and "" for position and source are the settled values, so a replaced file
      // doesn't enter the lists that look for missing ones.
      EXPECT_EQ(std::make_tuple(kind, chash, gps, source, mtime, size),
                std::make_tuple("other", "-", "", "", c.file.mtime, c.file.size));
    }
  }
}

TEST_F(CatalogItems, OtherFileBatchesShareOneTimeAndFailWhole) {
  {
    StatementLog log(catalog);
    catalog.items().upsertOthers("v1", {});
    EXPECT_THAT(log.statements(), IsEmpty());
  }
  catalog.items().upsertOthers("v1", {{"/docs/a.pdf", 1, 1}, {"/b.zip", 2, 2}});
  // The time is taken once for the batch and not per file, so the rows of one call can be
  // recognised by it.
  EXPECT_EQ(number("SELECT COUNT(DISTINCT indexed_at) FROM items"), 1);
  EXPECT_THAT(texts("SELECT name FROM items ORDER BY name"), ElementsAre("a.pdf", "b.zip"));

  // Refuses the last of the three files below, after one new file and one replacement have been
  // handled.
  failOn("INSERT", "items", "new.rel_path = '/bad.txt'");
  EXPECT_EQ(errorOf([&] {
              catalog.items().upsertOthers("v1", {{"/new.txt", 1, 1}, {"/docs/a.pdf", 9, 9}, {"/bad.txt", 1, 1}});
            }),
            "step: refused by test");
  // /new.txt is absent and /docs/a.pdf has its size 1 again instead of 9, so the batch is one
  // transaction and an error leaves nothing of it behind.
  EXPECT_THAT(texts("SELECT rel_path || ':' || size FROM items ORDER BY rel_path"),
              ElementsAre("/b.zip:2", "/docs/a.pdf:1"));
}

}  // namespace
}  // namespace quorvin::test
