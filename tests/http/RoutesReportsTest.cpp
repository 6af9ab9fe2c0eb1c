// The catalog report routes through the router, on a real engine with the
// generated models and a real catalog: item details, copies, duplicate
// groups, events, places, disks without a backup, look scores and the export.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analysis/Encoders.h"
#include "catalog/PeopleStore.h"
#include "catalog/TrashStore.h"
#include "http/Routes.h"
#include "indexer/VolumeInfo.h"
#include "search/EngineLooks.h"
#include "support/CatalogAccess.h"
#include "support/RouteCalls.h"
#include "support/SearchRoutes.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using Answer = test::RouteAnswer;
using test::getRequest;
using test::idsOf;
using test::keysOf;
using test::NewItem;
using test::postRequest;

// Fixture for the report routes. It builds on the shared search-route fixture, which supplies the
// engine, the catalog and ask(), and adds helpers that write the columns these reports read. Rows
// on volume v1 come out mounted under /mnt/v1, rows on v2 offline, and the expected paths and
// online flags below rest on that.
class RoutesReports : public test::SearchRoutes {
 protected:
  // Inserts the row through the base class and then sets its size with a second statement, so a
  // test can choose the bytes an item counts for. It hides the base class's add(), so the
  // qualified call is needed: a plain add(row) would call this method again without end.
  int64_t add(NewItem row, int64_t size = 100) {
    const int64_t id = SearchRoutes::add(row);
    CatalogTestAccess::run(catalog(), "UPDATE items SET size=? WHERE id=?", {size, id});
    return id;
  }
  // Shorthand for rows where the content hash matters. Equal hashes make two rows copies of one
  // another, an empty hash means the file is not hashed yet, and gone puts the row in the trash.
  int64_t addHashed(const std::string& path, const std::string& hash, int64_t size = 100, bool gone = false,
                    const std::string& volume = "v1") {
    return add({.path = path, .volume = volume, .chash = hash, .gone = gone}, size);
  }
  // Marks a row as remote while it stays on its volume, so a test can tell the effect of the
  // remote column from that of the volume.
  void setRemote(int64_t id) { CatalogTestAccess::run(catalog(), "UPDATE items SET remote='r1' WHERE id=?", {id}); }
  // Counts the rows of the table without a condition, so trashed items would be included.
  int64_t itemCount() { return CatalogTestAccess::count(catalog(), "SELECT COUNT(*) FROM items"); }
};

TEST_F(RoutesReports, ItemInfoListsPeopleOtherCopiesAndText) {
  // The same hash on v1, on the unmounted v2 and in the trash gives this item two other copies,
  // while /other.jpg with hash h2 must stay out of the list.
  const int64_t a = add({.path = "/a.jpg", .chash = "h1", .ocr = "toko roti", .speech = "halo"}, 2048);
  const int64_t copy = addHashed("/b/a.jpg", "h1", 2048, false, "v2");
  const int64_t trashed = addHashed("/c/a.jpg", "h1", 2048, true);
  addHashed("/other.jpg", "h2");
  const int64_t unnamed = catalog().people().newPerson();
  // Two faces of the same person are put on the item, with equal scores. The answer has to list
  // that person once, with the first of the faces as cover.
  const int64_t firstFace = catalog().people().addFace(a, unnamed, -1, {0.1, 0.1, 0.2, 0.2}, 0.5, {1, 0, 0, 0});
  catalog().people().addFace(a, unnamed, -1, {0.5, 0.1, 0.2, 0.2}, 0.5, {1, 0, 0, 0});
  // The helper adds one more face for Ani. Face ids are handed out in order, so after firstFace
  // and firstFace + 1 hers is firstFace + 2, which the expected cover below relies on.
  const int64_t ani = person("Ani", {a});

  Answer info = ask(getRequest("/item/info", {{"i", std::to_string(a)}}));
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(keysOf(info.body), (std::vector<std::string>{"people", "copies", "ocr", "speech", "size"}));
  // The array is compared as a whole, so its order counts: the named person comes before the
  // unnamed one, although the unnamed one was created first.
  EXPECT_EQ(info.body["people"],
            ordered_json::parse(R"([{"id":)" + std::to_string(ani) + R"(,"name":"Ani","cover":)" +
                                std::to_string(firstFace + 2) + R"(},{"id":)" + std::to_string(unnamed) +
                                R"(,"name":"","cover":)" + std::to_string(firstFace) + "}]"));
  // The other two copies, trashed one included, never the item itself; each
  // with its volume's name and whether it is mounted.
  std::map<int64_t, ordered_json> copies;
  // The order of the copies is left open, so they are keyed by id before they are compared.
  for (const auto& c : info.body["copies"]) copies[c["i"].get<int64_t>()] = c;
  ASSERT_EQ(copies.size(), 2u);
  // Volume v2 is not mounted, so the file is given by its stored path. The trashed copy on v1 gets
  // the mount point in front: /c/a.jpg becomes /mnt/v1/c/a.jpg.
  EXPECT_EQ(copies[copy], ordered_json::parse(R"({"i":)" + std::to_string(copy) +
                                              R"(,"file":"/b/a.jpg","volume":"Disk Two","online":false})"));
  EXPECT_EQ(copies[trashed], ordered_json::parse(R"({"i":)" + std::to_string(trashed) +
                                                 R"(,"file":"/mnt/v1/c/a.jpg","volume":"Disk One","online":true})"));
  EXPECT_EQ(info.body["ocr"], "toko roti");
  EXPECT_EQ(info.body["speech"], "halo");
  EXPECT_EQ(info.body["size"], 2048);

  // Without text or copies: empty texts and lists.
  Answer plain = ask(getRequest("/item/info", {{"i", std::to_string(copy)}}));
  EXPECT_EQ(plain.body["ocr"], "");
  EXPECT_EQ(plain.body["speech"], "");
  EXPECT_EQ(plain.body["people"], ordered_json::array());
  // Seen from this copy the other two are the item asked for above and the trashed one, so the
  // relation holds in both directions.
  EXPECT_EQ(idsOf(plain.body["copies"]).size(), 2u);

  // No live item: 404 {"error": "i?"}, not 400.
  for (const auto& query : std::vector<std::map<std::string, std::string>>{
           {}, {{"i", "abc"}}, {{"i", "999999"}}, {{"i", std::to_string(trashed)}}}) {
    // The four queries have no id, an id that is not a number, an unknown id and the id of a
    // trashed item. The trashed item appears among the copies of others, yet cannot be asked for
    // itself.
    Answer missing = ask(getRequest("/item/info", query));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, ordered_json::parse(R"({"error":"i?"})"));
  }
}

// Unlike the copies inside /item/info, this route includes the item that was asked for, so three
// rows with hash h1 give three entries.
TEST_F(RoutesReports, CopiesListTheItemItselfAndTrashedCopies) {
  const int64_t a = addHashed("/a.jpg", "h1");
  const int64_t b = addHashed("/b.jpg", "h1", 100, false, "v2");
  const int64_t gone = addHashed("/c.jpg", "h1", 100, true);
  addHashed("/d.jpg", "h2");
  const int64_t pending = addHashed("/e.jpg", "");

  Answer copies = ask(getRequest("/copies", {{"i", std::to_string(a)}}));
  ASSERT_EQ(copies.status, 200);
  std::vector<int64_t> ids = idsOf(copies.body["copies"]);
  // Sorted because the route's order is not part of what is tested; a, b and gone were added in
  // this order and so have rising ids.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{a, b, gone}));
  for (const auto& c : copies.body["copies"]) {
    EXPECT_EQ(keysOf(c), (std::vector<std::string>{"i", "file", "volume", "online"}));
    // Item b is the one on the unmounted v2. The other two, the trashed one among them, lie on v1
    // and are online.
    if (c["i"] == b) {
      EXPECT_EQ(c["file"], "/b.jpg");
      EXPECT_EQ(c["online"], false);
    } else {
      EXPECT_EQ(c["online"], true);
    }
  }
  // No hash yet, no id, no live item: no copies.
  for (const auto& query : std::vector<std::map<std::string, std::string>>{
           {{"i", std::to_string(pending)}}, {}, {{"i", std::to_string(gone)}}, {{"i", "x"}}}) {
    // An id that leads nowhere is not an error here as it is in /item/info: the body is an empty
    // list. The pending item shows that an empty hash does not even make an item a copy of itself.
    EXPECT_EQ(ask(getRequest("/copies", query)).body, ordered_json::parse(R"({"copies":[]})"));
  }
}

// "-" marks a file whose content could not be hashed (every remote import
// has it): such files are not copies of one another.
TEST_F(RoutesReports, UnhashableItemsHaveNoCopies) {
  const int64_t a = addHashed("/remote/a.jpg", "-");
  const int64_t b = addHashed("/remote/b.jpg", "-");
  // Only b is made remote. Item a stays a local row with the same "-", so its empty lists below
  // have to come from the hash value and not from a remote column of its own.
  setRemote(b);
  EXPECT_EQ(ask(getRequest("/copies", {{"i", std::to_string(a)}})).body, ordered_json::parse(R"({"copies":[]})"));
  // The group is empty too, although comparing the hash texts alone would have put a and b
  // together.
  EXPECT_EQ(ask(getRequest("/duplicates/group", {{"i", std::to_string(a)}})).body,
            ordered_json::parse(R"({"results":[]})"));
  EXPECT_EQ(ask(getRequest("/item/info", {{"i", std::to_string(a)}})).body["copies"], ordered_json::array());
}

// The two live items have different times so that the order of the group can be checked; the
// trashed third one has the same hash and must be left out.
TEST_F(RoutesReports, DuplicateGroupListsTheLiveItemsOfTheHash) {
  const int64_t older = add({.path = "/a.jpg", .mtime = 1'600'000'000, .chash = "h1"});
  const int64_t newer = add({.path = "/b.jpg", .mtime = 1'700'000'000, .chash = "h1"});
  addHashed("/c.jpg", "h1", 100, true);
  const int64_t pending = addHashed("/d.jpg", "");

  Answer group = ask(getRequest("/duplicates/group", {{"i", std::to_string(older)}}));
  ASSERT_EQ(group.status, 200);
  EXPECT_EQ(keysOf(group.body), (std::vector<std::string>{"results", "counts"}));
  // Newest first: the item from 1'700'000'000 stands before the one from 1'600'000'000, even
  // though the older one was asked for.
  EXPECT_EQ(idsOf(group.body["results"]), (std::vector<int64_t>{newer, older}));
  // The counts describe the whole catalog and not the group: /a.jpg, /b.jpg and the unhashed
  // /d.jpg make 3, and the trashed /c.jpg is not among them.
  EXPECT_EQ(group.body["counts"]["photo"], 3);

  for (const auto& query :
       std::vector<std::map<std::string, std::string>>{{}, {{"i", std::to_string(pending)}}, {{"i", "999999"}}}) {
    // With no group to show the body is the empty list alone, without the counts that a found
    // group carries.
    EXPECT_EQ(ask(getRequest("/duplicates/group", query)).body, ordered_json::parse(R"({"results":[]})"));
  }
}

TEST_F(RoutesReports, DuplicatesShapeTheFirstItemOfEachGroupAndTotalEveryGroup) {
  // Groups by bytes to free: big (1 × 1000), triple (2 × 200), small (1 × 50).
  const int64_t big1 = addHashed("/big1.mov", "big", 1000);
  const int64_t big2 = addHashed("/big2.mov", "big", 1000, false, "v2");
  const int64_t t1 = addHashed("/t1.jpg", "triple", 200);
  // The sizes in this group differ on purpose. The bytes to free come to 2 × 200 = 400; the sum of
  // the sizes less one copy, 550 - 200, would give 350 and fail below.
  const int64_t t2 = addHashed("/t2.jpg", "triple", 150);
  const int64_t t3 = addHashed("/t3.jpg", "triple", 200);
  const int64_t s1 = addHashed("/s1.jpg", "small", 50);
  const int64_t s2 = addHashed("/s2.jpg", "small", 50);
  // Not counted: trashed, remote and other files, and files without a hash.
  addHashed("/t4.jpg", "triple", 200, true);
  // This row and the next share the hash of the triple group. If either were counted, the group
  // would have 4 copies and the totals would rise.
  setRemote(addHashed("/t5.jpg", "triple", 200));
  add({.path = "/t6.pdf", .kind = Catalog::Kind::other, .chash = "triple"}, 200);
  // Two rows with an empty hash: grouping by the bare column would make a fourth group of them.
  addHashed("/n1.jpg", "");
  addHashed("/n2.jpg", "");

  Answer all = ask(getRequest("/duplicates"));
  ASSERT_EQ(all.status, 200);
  // The extra files are 1 + 2 + 1 = 4 and the bytes to free 1000 + 400 + 50 = 1450.
  EXPECT_EQ(all.body["total"], ordered_json::parse(R"({"groups":3,"extra":4,"bytes":1450})"));
  const ordered_json& groups = all.body["groups"];
  ASSERT_EQ(groups.size(), 3u);
  std::vector<std::vector<int64_t>> members;
  for (const auto& g : groups) {
    std::vector<int64_t> ids = g["ids"].get<std::vector<int64_t>>();
    // Must be checked before the sort below, which may move another id to the front.
    EXPECT_EQ(g["i"], ids.front()) << "the object is the group's first item";
    std::sort(ids.begin(), ids.end());
    members.push_back(ids);
  }
  // The groups are compared in the order they came, largest saving first, while the ids within a
  // group were sorted because their order is left open.
  EXPECT_EQ(members, (std::vector<std::vector<int64_t>>{{big1, big2}, {t1, t2, t3}, {s1, s2}}));
  EXPECT_EQ(groups[0]["copies"], 2);
  EXPECT_EQ(groups[0]["extraBytes"], 1000);
  EXPECT_EQ(groups[1]["copies"], 3);
  EXPECT_EQ(groups[1]["extraBytes"], 400);
  EXPECT_EQ(groups[2]["extraBytes"], 50);
  const std::vector<std::string> keys = keysOf(groups[1]);
  // The first seven keys and the last two are pinned. What stands between them is left open, so
  // further item keys can come there without touching this test.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 7),
            (std::vector<std::string>{"i", "file", "name", "kind", "ts", "mtime", "copies"}));
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()), (std::vector<std::string>{"ids", "extraBytes"}));

  // k limits the groups shaped, never the totals; a negative k is no group
  // rather than every group, and a huge one is the listing bound.
  struct Case {
    const char* k;
    size_t groups;
  };
  // An unreadable k such as "x" falls back to the default, which is large enough for all three
  // groups.
  for (const Case& c : std::vector<Case>{{"1", 1}, {"0", 0}, {"-1", 0}, {"1000000000", 3}, {"x", 3}}) {
    SCOPED_TRACE(c.k);
    Answer limited = ask(getRequest("/duplicates", {{"k", c.k}}));
    EXPECT_EQ(limited.body["groups"].size(), c.groups);
    // The totals stay at 3 groups and 1450 bytes even when no group is listed.
    EXPECT_EQ(limited.body["total"]["groups"], 3);
    EXPECT_EQ(limited.body["total"]["bytes"], 1450);
  }
}

// Items are grouped by local calendar day and place. The rows are made with local times, so the
// expected day names hold in whatever time zone the test runs.
TEST_F(RoutesReports, EventsAreDaysAtOnePlace) {
  std::vector<int64_t> beach;
  for (int hour : {9, 10, 11}) {
    // Added in the order of their hours, so the last id in beach is the latest item, which the
    // cover check relies on.
    beach.push_back(add({.path = "/beach" + std::to_string(hour) + ".jpg",
                         .mtime = test::localTime(2023, 8, 17, hour),
                         .place = "Kuta, Bali"}));
  }
  add({.path = "/city.jpg", .mtime = test::localTime(2023, 8, 16, 12), .place = "Denpasar, Bali"});
  // An item without a place and, below it, a trashed one. Neither may form an event, so two events
  // are left when one item is enough.
  add({.path = "/nowhere.jpg", .mtime = test::localTime(2023, 8, 16, 12)});
  add({.path = "/gone.jpg", .mtime = test::localTime(2023, 8, 15, 12), .place = "Ubud, Bali", .gone = true});

  EXPECT_EQ(ask(getRequest("/events")).body, ordered_json::parse(R"({"events":[]})")) << "fewer than 6 items a day";
  Answer events = ask(getRequest("/events", {{"min", "1"}}));
  ASSERT_EQ(events.status, 200);
  ASSERT_EQ(events.body["events"].size(), 2u);
  // The later day comes first: 17 August before 16 August.
  const ordered_json& kuta = events.body["events"][0];
  EXPECT_EQ(keysOf(kuta), (std::vector<std::string>{"day", "place", "count", "cover", "from", "to"}));
  EXPECT_EQ(kuta["day"], "2023-08-17");
  EXPECT_EQ(kuta["place"], "Kuta, Bali");
  EXPECT_EQ(kuta["count"], 3);
  // The cover is the event's latest item, the one from 11 o'clock; from and to are the times of
  // its first and last item.
  EXPECT_EQ(kuta["cover"], beach.back());
  EXPECT_EQ(kuta["from"], test::localTime(2023, 8, 17, 9));
  EXPECT_EQ(kuta["to"], test::localTime(2023, 8, 17, 11));
  EXPECT_EQ(events.body["events"][1]["place"], "Denpasar, Bali");
  // The minimum is inclusive: Kuta has exactly 3 items and stays, Denpasar with 1 drops out.
  EXPECT_EQ(ask(getRequest("/events", {{"min", "3"}})).body["events"].size(), 1u);
  EXPECT_EQ(ask(getRequest("/events", {{"min", "1"}, {"k", "1"}})).body["events"].size(), 1u);
  // A negative k lists nothing; it is not read as no limit.
  EXPECT_EQ(ask(getRequest("/events", {{"min", "1"}, {"k", "-1"}})).body["events"].size(), 0u);
}

TEST_F(RoutesReports, PlacesAndDisksWithoutABackup) {
  catalog().trash().upsertVolume("v3", "Stick", std::nullopt);  // not in the engine's volumes
  addHashed("/a.jpg", "only-here", 300);
  // This hash lies on v1 and on v2, so neither disk is reported for it. Volume v2 holds nothing
  // else and is therefore missing from the answer altogether.
  addHashed("/b.jpg", "on-both", 100);
  addHashed("/b.jpg", "on-both", 100, false, "v2");
  addHashed("/c.jpg", "only-there", 700, false, "v3");
  addHashed("/d.jpg", "");  // no hash yet: not counted
  int n = 0;
  for (const char* place : {"Kuta, Bali", "Kuta, Bali", "Ubud, Bali"}) {
    // These rows are given no hash, so they add places without changing the backup figures of v1,
    // which stay at one file.
    add({.path = "/p" + std::to_string(++n) + ".jpg", .place = place});
  }

  EXPECT_EQ(ask(getRequest("/places")).body,
            ordered_json::parse(R"({"places":[{"place":"Kuta, Bali","count":2},{"place":"Ubud, Bali","count":1}]})"));
  Answer backup = ask(getRequest("/backup"));
  ASSERT_EQ(backup.status, 200);
  std::map<std::string, ordered_json> disks;
  // Keyed by the disk's uuid because the order of the disks is left open.
  for (const auto& d : backup.body["disks"]) disks[d["uuid"].get<std::string>()] = d;
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks["v1"], ordered_json::parse(R"({"uuid":"v1","name":"Disk One","count":1,"bytes":300})"));
  // The catalog knows this volume as "Stick", but the name is taken from the engine's volumes,
  // where it is missing, so it comes out empty.
  EXPECT_EQ(disks["v3"], ordered_json::parse(R"({"uuid":"v3","name":"","count":1,"bytes":700})"));
}

TEST_F(RoutesReports, LookScoresOfTheNewestItemsJudgedAsAsked) {
  TextEncoder& text = EngineTestAccess::textEncoder(engine());
  // The frames are text embeddings of phrases in place of picture embeddings, which gives each
  // item a predictable look: the selfie is judged real, the logo and the screenshot asset.
  const int64_t selfie = add({.path = "/selfie.jpg", .frames = {text.embed("a selfie", false)}});
  const int64_t logo = add({.path = "/logo.png", .frames = {text.embed("a logo", false)}});
  const int64_t screen = add({.path = "/screen.png", .frames = {text.embed("a screenshot of an app", false)}});
  add({.path = "/notes.pdf", .kind = Catalog::Kind::other});  // no frames, no scores
  const auto scores = engine().looks().lookScores();
  ASSERT_EQ(scores.size(), 3u);

  Answer all = ask(getRequest("/looks/debug"));
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.body["count"], 3);
  // The rows are given no times of their own, and the one added last comes first.
  EXPECT_EQ(idsOf(all.body["items"]), (std::vector<int64_t>{screen, logo, selfie}));
  for (const auto& entry : all.body["items"]) {
    EXPECT_EQ(keysOf(entry), (std::vector<std::string>{"i", "s", "look"}));
    EXPECT_EQ(entry["s"].size(), 3u);
    EXPECT_EQ(entry["look"], entry["i"] == selfie ? "real" : "asset");
  }
  EXPECT_EQ(idsOf(ask(getRequest("/looks/debug", {{"look", "asset"}})).body["items"]),
            (std::vector<int64_t>{screen, logo}));
  EXPECT_EQ(idsOf(ask(getRequest("/looks/debug", {{"look", "real"}})).body["items"]), (std::vector<int64_t>{selfie}));
  Answer photo = ask(getRequest("/looks/debug", {{"look", "photo"}}));
  EXPECT_EQ(photo.body["items"], ordered_json::array());
  // The count stays at 3 while the list is empty: it tells how many items have scores, not how
  // many passed the filter. A look that no item has gives an empty list and does not switch the
  // filter off.
  EXPECT_EQ(photo.body["count"], 3);
  EXPECT_EQ(idsOf(ask(getRequest("/looks/debug", {{"k", "2"}})).body["items"]), (std::vector<int64_t>{screen, logo}));
  EXPECT_EQ(ask(getRequest("/looks/debug", {{"k", "-1"}})).body["items"], ordered_json::array());
}

// ---- Export ---------------------------------------------------------------------

TEST_F(RoutesReports, ExportWritesAHealthyCopyIntoTheFolder) {
  add({.path = "/a.jpg", .chash = "h1"});
  add({.path = "/b.jpg", .chash = "h2"});
  // The root in the answer is the uuid of the volume that holds the home folder, so home is
  // pointed at a real folder inside the test directory.
  agent().home = dir / "home";
  fs::create_directories(dir / "home");
  const fs::path out = dir / "export";
  fs::create_directories(out);
  // What was there is replaced, and a stale write-ahead log does not apply.
  test::writeFile(out / "catalog.sqlite", "not a catalog");
  test::writeFile(out / "catalog.sqlite-wal", "stale log");

  Answer exported = ask(postRequest("/catalog/export", ordered_json{{"dir", out.string()}}.dump()));
  ASSERT_EQ(exported.status, 200) << exported.body.dump();
  // Depending on where the test runs, a volume may or may not be found for the folder. The
  // expected root is worked out the same way and is empty if there is none.
  const std::optional<VolumeInfo> home = VolumeInfo::forPath(dir / "home");
  EXPECT_EQ(exported.body, (ordered_json{{"ok", true}, {"root", home ? home->uuid() : std::string()}}));
  // No intermediate file under the .new name may stay behind in the folder.
  EXPECT_FALSE(fs::exists(out / "catalog.sqlite.new"));
  EXPECT_FALSE(fs::exists(out / "catalog.sqlite-wal"));
  // The export is opened as a catalog in its own right, which shows that it is complete without
  // any log beside it.
  Catalog copy(out / "catalog.sqlite");
  EXPECT_TRUE(test::isHealthy(copy));
  EXPECT_EQ(CatalogTestAccess::count(copy, "SELECT COUNT(*) FROM items"), 2);
}

TEST_F(RoutesReports, ExportFailuresAndBadFolders) {
  add({.path = "/a.jpg"});
  // A folder that is not there: the copy fails.
  Answer missing = ask(postRequest("/catalog/export", ordered_json{{"dir", (dir / "nowhere").string()}}.dump()));
  // The request is well formed, so this is a failure of the copy with status 500 and a message,
  // unlike the malformed requests below, which get 400.
  EXPECT_EQ(missing.status, 500);
  EXPECT_FALSE(missing.body["error"].get<std::string>().empty());
  // A missing folder is not created on the way.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // The bodies have a dir of the wrong type, no content, no JSON, an array instead of an object,
  // an empty path and a path with a zero byte. The last one needs its explicit length of 8, since
  // a plain literal would end at the zero and become the valid path /tmp/a.
  for (const std::string& body :
       {std::string(R"({"dir":5})"), std::string(), std::string("not json"), std::string(R"(["dir"])"),
        std::string(R"({"dir":""})"), ordered_json{{"dir", std::string("/tmp/a\0b", 8)}}.dump()}) {
    SCOPED_TRACE(body);
    Answer bad = ask(postRequest("/catalog/export", body));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, ordered_json::parse(R"({"error":"dir?"})"));
  }
}

// The copy replaces its target and deletes the target's write-ahead log:
// aimed at the live catalog it would lose what the log holds.
TEST_F(RoutesReports, ExportNeverReplacesTheLiveCatalogOrItsBackup) {
  add({.path = "/a.jpg"});
  // The backup file has to exist before a hard link to it can be made below.
  catalog().backup();
  const fs::path data = catalogPath.parent_path();
  const fs::path viaLink = dir / "data-link";
  fs::create_directory_symlink(data, viaLink);
  const fs::path hardLinked = dir / "hard", backupLinked = dir / "backup-hard";
  fs::create_directories(hardLinked);
  fs::create_directories(backupLinked);
  // A hard link is a second name for the same file, and no path comparison shows that: the folder
  // is a different one and there is no link to resolve.
  fs::create_hard_link(catalogPath, hardLinked / "catalog.sqlite");
  fs::create_hard_link(catalog().backupPath(), backupLinked / "catalog.sqlite");

  // The same folder is spelled directly, with a trailing slash, through "..", and through a
  // symbolic link; the last two folders hold hard links to the live catalog and to its backup. All
  // have to be refused.
  for (const fs::path& folder :
       {data, fs::path(data.string() + "/"), fs::path(data / "thumbs" / ".."), viaLink, hardLinked, backupLinked}) {
    SCOPED_TRACE(folder.string());
    Answer refused = ask(postRequest("/catalog/export", ordered_json{{"dir", folder.string()}}.dump()));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, ordered_json::parse(R"({"error":"dir?"})"));
  }
  // Later writes are all there when the file is opened anew.
  for (int i = 0; i < 7; ++i) add({.path = "/later" + std::to_string(i) + ".jpg"});
  // One row from the start and seven added after the refusals.
  EXPECT_EQ(itemCount(), 8);
  // A second connection reads the file and its log anew while the first is still open, so rows
  // lost from either would be missing from its count.
  Catalog reopened(catalogPath);
  EXPECT_TRUE(test::isHealthy(reopened));
  EXPECT_EQ(CatalogTestAccess::count(reopened, "SELECT COUNT(*) FROM items"), 8);
}

}  // namespace
}  // namespace quorvin
