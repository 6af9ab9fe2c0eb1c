// The search, browse, image-search and similar-items routes through the
// router, on a real engine with the generated models and a real catalog;
// the result objects, kind counts and parameter readers they share.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/Startup.h"
#include "analysis/Encoders.h"
#include "analysis/MediaPreprocess.h"
#include "catalog/ReportStore.h"
#include "catalog/TrashStore.h"
#include "http/HTTPServer.h"
#include "http/RequestFilters.h"
#include "http/ResultJSON.h"
#include "http/Routes.h"
#include "platform/HTTPClient.h"
#include "platform/ImageDecoder.h"
#include "search/EngineLooks.h"
#include "support/FakeLlama.h"
#include "support/LoopThread.h"
#include "support/RouteCalls.h"
#include "support/SearchFixture.h"
#include "support/SearchRoutes.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;
using test::axisEmbedding;
using test::chatAnswer;

// Set before the first reader starts: the readers of this executable honour
// their test hooks.
[[maybe_unused]] const int kReaderHooksOn = ::setenv("QUORVIN_READER_TEST_HOOKS", "1", 1);
using test::NewItem;

// Stands for the open upper end of a duration range, for a date too large for a double, and for a
// duration that JSON cannot express.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

using Query = std::map<std::string, std::string>;

// Builds a request as the router receives it, with the query already split and decoded. Tests can
// therefore pass values such as " 1700000000" or "+7" without URL escaping.
Request get(const std::string& path, Query query = {}) {
  Request r;
  r.method = "GET";
  r.path = path;
  r.query = std::move(query);
  return r;
}

// Takes path and query from get() and then replaces the method. The body is raw bytes, which the
// image uploads need.
Request post(const std::string& path, Query query, std::string body) {
  Request r = get(path, std::move(query));
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

using Answer = test::RouteAnswer;
using test::idsOf;
using test::keysOf;

// Counterpart of the idsOf() that reads a JSON list, so that a route's answer and the engine's own
// results can be compared as plain id lists, order included.
std::vector<int64_t> idsOf(const std::vector<Engine::Result>& results) {
  std::vector<int64_t> ids;
  for (const auto& r : results) ids.push_back(r.id());
  return ids;
}

// The keys that a result object has in any case, in the order they are written. The comparisons
// use ordered JSON, so a key that moves fails them as well as one that is missing.
const std::vector<std::string> kAlwaysKeys = {"i",   "file",   "name",   "kind",   "ts",  "mtime", "copies",
                                              "dur", "online", "volume", "device", "src", "size"};

// Optional keys follow the fixed ones, so a test names just the extras it expects, in their
// written order.
std::vector<std::string> alwaysKeysAnd(const std::vector<std::string>& more) {
  std::vector<std::string> keys = kAlwaysKeys;
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

// Requests to the router over the fixture's engine.
class RoutesSearch : public test::SearchRoutes {
 protected:
  // Writes the duration into the row after it was added. It has to come before the request that
  // filters by it or shows it.
  void setDuration(int64_t id, double seconds) {
    CatalogTestAccess::run(catalog(), "UPDATE items SET duration=? WHERE id=?", {seconds, id});
  }
};

TEST(RequestReaders, DurationRangesAreLoHiWithOpenEnds) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::pair<double, double>> range;
  };
  // The text is two numbers around a dash. A side that is empty or unreadable is open, so "abc-20"
  // reads as 0 to 20, and " 30-40" as 0 to 40 because of the leading space. "-30" means up to 30
  // and not minus 30. Without a dash, or when the upper end is not above the lower one, as in
  // "30-30", there is no range at all.
  const Case cases[] = {
      {"30-120", {{30, 120}}},
      {"-30", {{0, 30}}},
      {"30-", {{30, kInfinity}}},
      {"-", {{0, kInfinity}}},
      {"abc-20", {{0, 20}}},
      {"30-abc", {{30, kInfinity}}},
      {"1.5-2e1", {{1.5, 20}}},
      {" 30-40", {{0, 40}}},
      {"120-30", {}},
      {"30-30", {}},
      {"30", {}},
      {"", {}},
      {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    std::optional<Catalog::DurationRange> range = durationRange(c.text);
    // Asserted rather than expected, since the lines below read c.range whenever the reader
    // returned a range.
    ASSERT_EQ(range.has_value(), c.range.has_value());
    if (range) {
      EXPECT_EQ(range->lower, c.range->first);
      EXPECT_EQ(range->upper, c.range->second);
    }
  }
}

TEST(RequestReaders, DatesAreWholeDecimalNumbersAbove0) {
  // The whole text has to be a plain decimal number, so a space at either end refuses it. The
  // words "inf" and "nan" and hexadecimal are refused although C's own number parsing accepts
  // them. A number that overflows, 1e999, still counts as a date and becomes infinity.
  const std::pair<std::optional<std::string>, std::optional<double>> cases[] = {
      {"1700000000.5", 1700000000.5},
      {"+1.7e9", 1.7e9},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e999", kInfinity},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {" 1700000000", std::nullopt},
      {"1700000000 ", std::nullopt},
      {"1,5", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(date(text), want) << text.value_or("(absent)");
}

TEST(RequestReaders, NamedValuesMatchExactly) {
  EXPECT_EQ(kindParameter("photo"), Catalog::Kind::photo);
  EXPECT_EQ(kindParameter("video"), Catalog::Kind::video);
  EXPECT_EQ(kindParameter("other"), Catalog::Kind::other);
  // Near misses give no kind at all: a plural, another case, an empty text and a leading space.
  for (const char* text : {"photos", "Photo", "", " photo"}) EXPECT_EQ(kindParameter(text), std::nullopt) << text;
  EXPECT_EQ(lookParameter("real"), Look::real);
  EXPECT_EQ(lookParameter("asset"), Look::asset);
  EXPECT_EQ(lookParameter("Real"), std::nullopt);
  EXPECT_EQ(sortParameter("new"), Catalog::Order::new_);
  EXPECT_EQ(sortParameter("old"), Catalog::Order::old);
  EXPECT_EQ(sortParameter("big"), Catalog::Order::big);
  EXPECT_EQ(sortParameter("name"), Catalog::Order::name);
  EXPECT_EQ(sortParameter("newest"), std::nullopt);
  // A person id has to be a whole 64-bit integer. One sign is allowed, two are not, and
  // 9223372036854775808, one above the largest value, is refused rather than cut down to it.
  const std::pair<std::optional<std::string>, std::optional<int64_t>> people[] = {{"7", 7},
                                                                                  {"+7", 7},
                                                                                  {"-7", -7},
                                                                                  {"9223372036854775807", INT64_MAX},
                                                                                  {"9223372036854775808", std::nullopt},
                                                                                  {"7a", std::nullopt},
                                                                                  {"+-7", std::nullopt},
                                                                                  {"", std::nullopt},
                                                                                  {"1.0", std::nullopt},
                                                                                  {std::nullopt, std::nullopt}};
  for (const auto& [text, want] : people) EXPECT_EQ(personParameter(text), want) << text.value_or("(absent)");
  // Unlike a date, a ts may be negative: -1 is also the value that result objects carry for
  // photos.
  EXPECT_EQ(tsParameter("-1"), -1.0);
  EXPECT_EQ(tsParameter("12.5"), 12.5);
  EXPECT_EQ(tsParameter("x"), std::nullopt);
  // A parameter that is present but empty differs from one that is absent, and readers can tell
  // the two apart.
  EXPECT_EQ(parameter(get("/", {{"a", ""}}), "a"), "");
  EXPECT_EQ(parameter(get("/", {{"a", ""}}), "b"), std::nullopt);
}

TEST(RequestReaders, SearchSpeedEvents) {
  // The limits belong to the slower class: 0.2 seconds is already ok and 1.0 already slow, while
  // 0.1999 and 0.999 stay one class faster.
  const std::pair<double, const char*> cases[] = {{0, "search.fast"},   {0.1999, "search.fast"}, {0.2, "search.ok"},
                                                  {0.999, "search.ok"}, {1.0, "search.slow"},    {30, "search.slow"}};
  for (const auto& [elapsed, event] : cases) EXPECT_EQ(searchSpeedEvent(elapsed), event) << elapsed;
}

TEST(ResultObject, ScoreZAndByAppearOnlyWhereTheResultHasThem) {
  // A complete result without score, z or flags. The cases below copy it and change just those
  // four fields.
  Engine::Result base;
  base.item = {7, "v1", "/a/b.jpg", "b.jpg", Catalog::Kind::photo, 1'700'000'000.5, 4096, 0, "Pixel 7", "phone"};
  base.volume = Catalog::Volume{"v1", "Disk One", "/mnt/v1", 0, 0};
  struct Case {
    std::optional<float> score, z;
    bool byName, byPerson;
    std::vector<std::string> more;
    const char* by;
  };
  // Score and z are independent of each other: a result found by person has a z but no score. When
  // both flags are set, the person wins over the name.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, false, {}, nullptr}, {0.5f, 1.25f, false, false, {"score", "z"}, nullptr},
      {1.0f, 9.9f, true, false, {"score", "z", "by"}, "name"}, {std::nullopt, 9.9f, false, true, {"z", "by"}, "person"},
      {std::nullopt, 9.9f, true, true, {"z", "by"}, "person"},
  };
  for (const Case& c : cases) {
    Engine::Result r = base;
    r.score = c.score;
    r.z = c.z;
    r.byName = c.byName;
    r.byPerson = c.byPerson;
    ordered_json object = json(r, 3);
    // The optional keys have to be absent when unset, not present with null.
    EXPECT_EQ(keysOf(object), alwaysKeysAnd(c.more));
    if (c.by) {
      EXPECT_EQ(object["by"], c.by);
    }
    // Written as the float's own shortest form.
    if (c.z) {
      // The float 9.9f widened to a double would be written as 9.899999618530273. The value 1.25
      // is exact in both types and serves as the plain case.
      EXPECT_EQ(object["z"].dump(), c.z == 9.9f ? "9.9" : "1.25");
    }
  }
  ordered_json object = json(base, 0);
  // The exact text pins the order of the keys and the form of the numbers: whole doubles keep
  // their ".0", and the file is the mount point joined with the stored path.
  EXPECT_EQ(object.dump(), R"({"i":7,"file":"/mnt/v1/a/b.jpg","name":"b.jpg","kind":"photo","ts":-1.0,)"
                           R"("mtime":1700000000.5,"copies":1,"dur":0.0,"online":true,"volume":"Disk One",)"
                           R"("device":"Pixel 7","src":"phone","size":4096})");
}

TEST_F(RoutesSearch, ListedItemsCarryTheirTagsPlaceLookAndRemoteKeys) {
  // Volumes used by the rows below are entered in the catalog first. The engine gets its own list
  // of volumes further down, and the difference between the two is what the test is about.
  for (const char* volume : {"v9", "gdrive:a", "gdrive:b"})
    catalog().trash().upsertVolume(volume, volume, std::nullopt);
  // The tags are given as sea, beach and come back as beach, sea, which shows that the answer
  // sorts them.
  const int64_t beach =
      add({.path = "/trip/beach.jpg", .frames = {axisEmbedding(1)}, .place = "Bandung", .tags = {"sea", "beach"}});
  const int64_t run = add({.path = "/clips/run.mp4",
                           .kind = Catalog::Kind::video,
                           .frames = {axisEmbedding(2), axisEmbedding(3)},
                           .start = 4,
                           .volume = "v2",
                           .mtime = 1'700'000'100});
  // Set before the listing, whose "dur" value is checked against it.
  setDuration(run, 12.5);
  const int64_t lost = add({.path = "/x/lost.jpg", .volume = "v9", .mtime = 1'700'000'200});
  const int64_t drive = add({.path = "/Drive/pic.jpg", .volume = "gdrive:a", .mtime = 1'700'000'300});
  const int64_t stray = add({.path = "/Drive/other.jpg", .volume = "gdrive:b", .mtime = 1'700'000'400});
  // The remote key is what adds "remote", "account" and "webLink" to the object.
  catalog().trash().setRemote(drive, "FILE1");
  catalog().trash().setRemote(stray, "FILE2");
  // The engine is told of gdrive:a but not of gdrive:b or v9. Items on the two unknown volumes
  // must still be listed, with empty names.
  EngineTestAccess::setVolumeCache(engine(),
                                   {volumeOne(), volumeTwo(), {"gdrive:a", "Drive of Ani", std::nullopt, 0, 0}});
  // The looks the engine itself works out. The route's value is compared with them, since the
  // artificial embeddings have no obvious look to write down as expected.
  const auto looks = engine().looks().looks();

  Answer a = ask(get("/browse"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(keysOf(a.body), (std::vector<std::string>{"results", "counts"}));
  // Newest first. The rows from run to stray were added with rising times, so they come back in
  // reverse.
  ASSERT_EQ(idsOf(a.body["results"]), (std::vector<int64_t>{stray, drive, lost, run, beach}));
  std::map<int64_t, ordered_json> byID;
  for (const auto& r : a.body["results"]) byID[r["i"].get<int64_t>()] = r;

  const ordered_json& b = byID[beach];
  // The optional keys come in the order tags, place, look. An item without tags or place, like the
  // clip below, leaves these keys out instead of writing empty ones.
  EXPECT_EQ(keysOf(b), alwaysKeysAnd({"tags", "place", "look"}));
  EXPECT_EQ(b["file"], "/mnt/v1/trip/beach.jpg");
  EXPECT_EQ(b["online"], true);
  EXPECT_EQ(b["volume"], "Disk One");
  EXPECT_EQ(b["ts"], -1.0);
  EXPECT_EQ(b["tags"], ordered_json::array({"beach", "sea"}));
  EXPECT_EQ(b["place"], "Bandung");
  EXPECT_EQ(b["look"], rawValue(looks.at(beach)));

  const ordered_json& r = byID[run];
  EXPECT_EQ(keysOf(r), alwaysKeysAnd({"look"}));
  EXPECT_EQ(r["file"], "/clips/run.mp4") << "offline: the stored path";
  EXPECT_EQ(r["online"], false);
  EXPECT_EQ(r["volume"], "Disk Two");
  EXPECT_EQ(r["kind"], "video");
  // The clip has two frames and starts at second 4, so the listing carries the time of the first
  // frame where a photo has -1.
  EXPECT_EQ(r["ts"], 4.0) << "its earliest frame";
  EXPECT_EQ(r["dur"], 12.5);
  EXPECT_EQ(r["mtime"], 1'700'000'100.0);

  const ordered_json& l = byID[lost];
  EXPECT_EQ(keysOf(l), kAlwaysKeys) << "no frames, no look";
  EXPECT_EQ(l["file"], "/x/lost.jpg");
  // The volume is in the catalog but not in the engine's list, so the name is empty and the item
  // counts as offline.
  EXPECT_EQ(l["volume"], "");
  EXPECT_EQ(l["online"], false);

  const ordered_json& d = byID[drive];
  // A remote item has no frames here and hence no look. Its account is the display name of the
  // volume.
  EXPECT_EQ(keysOf(d), alwaysKeysAnd({"remote", "account", "webLink"}));
  EXPECT_EQ(d["remote"], "FILE1");
  EXPECT_EQ(d["account"], "Drive of Ani");
  EXPECT_EQ(d["webLink"], "https://drive.google.com/file/d/FILE1/view");
  EXPECT_EQ(byID[stray]["account"], "") << "a volume the engine does not know";
  // The link is made from the remote key alone, so it is there even when the account name cannot
  // be found.
  EXPECT_EQ(byID[stray]["webLink"], "https://drive.google.com/file/d/FILE2/view");

  // An empty list is written as [] and not as null, which a default JSON value would be.
  EXPECT_EQ(jsonList(engine(), {}), ordered_json::array());
}

TEST_F(RoutesSearch, AListReadsEachKindOfExtraOnceForAllItsResults) {
  std::vector<int64_t> ids;
  // The items are varied, with a place on the odd ones and one of three tags on each, so that the
  // extras have something to find for the list.
  for (int n = 0; n < 30; ++n) {
    ids.push_back(add({.path = "/p" + std::to_string(n) + ".jpg",
                       .frames = {axisEmbedding(n)},
                       .place = n % 2 ? "Ubud" : "",
                       .tags = {"t" + std::to_string(n % 3)}}));
  }
  // Done before the log starts, so that working out the looks does not add statements to the
  // count.
  engine().looks().looks();  // the engine's cached map
  for (size_t count : {size_t(3), ids.size()}) {
    // The results are fetched ahead of the log as well; what is counted is the building of the
    // list alone.
    std::vector<Engine::Result> results =
        engine().results(std::vector<int64_t>(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(count)));
    test::StatementLog log(catalog());
    ordered_json list = jsonList(engine(), results);
    EXPECT_EQ(list.size(), count);
    // The same 3 statements for 3 and for 30 results. Reading the extras item by item would take 9
    // and 90.
    EXPECT_EQ(log.statements().size(), 3u) << "tags, places and remote keys";
  }
}

TEST_F(RoutesSearch, TheCopyObjectPointsAtTheFileWhileItsVolumeIsMounted) {
  // The three volumes cover a mount at the root, a mount at a folder and a known disk that is not
  // mounted. The case with v9 stands for a volume that is not in the list.
  const std::vector<Catalog::Volume> volumes = {
      {"root", "Internal", "/", 0, 0}, {"v1", "Disk One", "/mnt/v1", 0, 0}, {"v2", "Disk Two", std::nullopt, 0, 0}};
  struct Case {
    std::string volume, path;
    const char* want;
  };
  // For the root volume the mount point "/" and the stored path "/home/a/b.jpg" must not join into
  // a double slash.
  const Case cases[] = {
      {"root", "/home/a/b.jpg", R"({"i":1,"file":"/home/a/b.jpg","volume":"Internal","online":true})"},
      {"v1", "/c/d.mov", R"({"i":1,"file":"/mnt/v1/c/d.mov","volume":"Disk One","online":true})"},
      {"v2", "/c/d.mov", R"({"i":1,"file":"/c/d.mov","volume":"Disk Two","online":false})"},
      {"v9", "/c/d.mov", R"({"i":1,"file":"/c/d.mov","volume":"","online":false})"},
  };
  for (const Case& c : cases) {
    Catalog::Item item;
    item.id = 1;
    item.volumeUUID = c.volume;
    item.relativePath = c.path;
    // Compared as text, so the order of the keys is covered too.
    EXPECT_EQ(copyJSON(item, volumes).dump(), c.want) << c.volume;
  }
}

TEST_F(RoutesSearch, FilteredKeepsTheIdsThatPassTheRequestsFiltersInTheirOrder) {
  const int64_t photo = add({.path = "/a.jpg", .mtime = 1'700'000'000});
  const int64_t clip = add({.path = "/b.mp4", .kind = Catalog::Kind::video, .volume = "v2", .mtime = 1'700'000'500});
  // The clip's 40 seconds put it inside the range "30-" used below.
  setDuration(clip, 40);
  const int64_t doc = add({.path = "/c.pdf", .kind = Catalog::Kind::other, .mtime = 1'700'001'000});
  const int64_t gone = add({.path = "/d.jpg", .gone = true});
  // The input is out of order and has a trashed id, an unknown id and the photo twice. The first
  // two are dropped in every case, while the order and the repeated photo are kept.
  const std::vector<int64_t> ids = {clip, photo, gone, 999999, doc, photo};
  struct Case {
    Query query;
    std::vector<int64_t> kept;
  };
  // Values that cannot be read, such as kind "photos" or dur "x", are passed over as if absent. A
  // volume that does not exist is a valid filter and leaves nothing. Filters given together must
  // all hold.
  const Case cases[] = {
      {{}, {clip, photo, doc, photo}},
      {{{"kind", "photo"}}, {photo, photo}},
      {{{"kind", "photos"}, {"dur", "x"}, {"from", "-1"}}, {clip, photo, doc, photo}},
      {{{"vol", "v2"}}, {clip}},
      {{{"vol", "nowhere"}}, {}},
      {{{"dur", "30-"}}, {clip}},
      {{{"from", "1700000400"}, {"to", "1700000600"}}, {clip}},
      {{{"fmt", "pdf"}, {"kind", "other"}}, {doc}},
      // Look, person and source are not filters of a listing of ids.
      {{{"look", "asset"}, {"person", "1"}, {"src", "phone"}}, {clip, photo, doc, photo}},
  };
  for (const Case& c : cases) {
    Request r = get("/tag", c.query);
    EXPECT_EQ(idsOf(filtered(engine(), ids, r)), c.kept) << nlohmann::json(c.query).dump();
  }
  // The single lookup has the same rule as the filter: live items are found, trashed and unknown
  // ids give nothing.
  EXPECT_EQ(item(engine(), photo)->relativePath, "/a.jpg");
  EXPECT_EQ(item(engine(), gone), std::nullopt) << "the trash is not found";
  EXPECT_EQ(item(engine(), 999999), std::nullopt);
}

TEST_F(RoutesSearch, CountsAndTheEmptySearchAndWhatAnUnreadableCatalogAnswers) {
  const int64_t a = add({.path = "/a.jpg", .frames = {axisEmbedding(1)}});
  // On the unmounted v2, and still counted: being offline does not take an item out of the counts.
  add({.path = "/b.jpg", .frames = {axisEmbedding(2)}, .volume = "v2"});
  add({.path = "/c.mp4", .kind = Catalog::Kind::video, .frames = {axisEmbedding(3)}});
  add({.path = "/d.pdf", .kind = Catalog::Kind::other});
  add({.path = "/e.jpg", .frames = {axisEmbedding(4)}, .gone = true});
  // "all" is photos and videos together, 2 + 1 = 3. Other files and the trash have their own
  // numbers and are not part of it.
  const std::string counted = R"({"photo":2,"video":1,"all":3,"other":1,"trash":1})";
  EXPECT_EQ(counts(engine()).dump(), counted);

  // Without a query text the remaining parameters do not matter, not even llm=1 or an unreadable
  // k.
  for (const Query& query : {Query{}, Query{{"q", ""}, {"kind", "photo"}, {"k", "abc"}, {"llm", "1"}}}) {
    Answer empty = ask(get("/search", query));
    EXPECT_EQ(empty.status, 200);
    // The time is exactly 0 and the keys of a real search, such as "normalized" and "people", are
    // missing.
    EXPECT_EQ(empty.body.dump(), R"({"results":[],"ms":0,"counts":)" + counted + "}");
  }

  // With the table renamed, statements on items fail, which stands in for a catalog that cannot be
  // read.
  CatalogTestAccess::exec(catalog(), "ALTER TABLE items RENAME TO items_away");
  const std::string zero = R"({"photo":0,"video":0,"all":0,"other":0,"trash":0})";
  // The counts fall back to zeros instead of passing the error on.
  EXPECT_EQ(counts(engine()).dump(), zero);
  Answer search = ask(get("/search", {{"q", "kucing"}}));
  EXPECT_EQ(search.status, 500);
  // Checks that the message begins with this text; rfind() with position 0 looks at the start
  // alone.
  EXPECT_EQ(search.body["error"].get<std::string>().rfind("sqlite(\"", 0), 0u) << search.body.dump();
  EXPECT_NE(search.body["error"].get<std::string>().find("no such table: items"), std::string::npos);
  EXPECT_EQ(keysOf(search.body), std::vector<std::string>{"error"});
  // Listings treat the failure differently from a search: they answer 200 with an empty list and
  // zero counts, where /search answers 500 with the error.
  for (const Request& r : {get("/browse"), get("/similar", {{"i", std::to_string(a)}})}) {
    Answer listing = ask(r);
    EXPECT_EQ(listing.status, 200) << r.path;
    EXPECT_EQ(listing.body.dump(), R"({"results":[],"counts":)" + zero + "}") << r.path;
  }
}

// A cached reading of one query, so that searches have an understanding
// without the language model.
class RoutesSearchUnderstood : public RoutesSearch {
 protected:
  // The file has to be in the data folder before the test first uses the engine, which reads it
  // from there. The entry's key is the query text, so that one query gets a reading and the others
  // do not.
  void SetUp() override {
    test::writeFile(dir / "data" / "llm_cache.json",
                    R"({"kucing main":{"s":"kucing","o":"","l":"","a":"bermain","w":"","k":"video"}})");
  }
};

TEST_F(RoutesSearchUnderstood, SearchReadsItsParametersAndAnswersWhatTheEngineFound) {
  // Enough photos to exceed the default limit of 48, so that a wrong default would show in the
  // number of results.
  for (int n = 0; n < 50; ++n) {
    add({.path = "/p" + std::to_string(n) + ".jpg", .frames = {axisEmbedding(n + 1)}, .mtime = 1'700'000'000.0 + n});
  }
  add({.path = "/beach/sunset.jpg", .frames = {axisEmbedding(60)}, .source = "phone", .place = "Bandung"});
  add({.path = "/kucing.mp4", .kind = Catalog::Kind::video, .frames = {axisEmbedding(61)}});
  // A person whose name appears in one of the queries below, which has to come back under
  // "people".
  const int64_t ani = person("Ani", {add({.path = "/ani.jpg", .frames = {axisEmbedding(62)}})});

  // What the route is expected to make of a query: the text, filters and limit that are handed to
  // the engine.
  struct Case {
    Query query;
    std::string q;
    Engine::Filters filters;
    int64_t limit;
  };
  // Unreadable values have to leave their filter unset and the limit at 48; the second sunset case
  // sets nearly all filters at once with readable ones. The query of three spaces is not an empty
  // search and goes to the engine with its spaces. No case has llm=1, so none waits for the
  // language model.
  const Case cases[] = {
      {{{"q", "kucing main"}}, "kucing main", {}, 48},
      {{{"q", "kucing main"}, {"kind", "photos"}}, "kucing main", {}, 48},
      {{{"q", "kucing"}, {"kind", "video"}, {"k", "2"}}, "kucing", {.kind = Catalog::Kind::video}, 2},
      {{{"q", "kucing"}, {"k", "abc"}}, "kucing", {}, 48},
      {{{"q", "kucing"}, {"k", ""}, {"llm", "true"}}, "kucing", {}, 48},
      {{{"q", "sunset"},
        {"from", "abc"},
        {"to", "0"},
        {"dur", "30"},
        {"look", "shiny"},
        {"person", "x1"},
        {"kind", "Photo"}},
       "sunset",
       {},
       48},
      {{{"q", "sunset"},
        {"from", "1600000000"},
        {"to", "1800000000.5"},
        {"dur", "-30"},
        {"vol", "v1"},
        {"place", "Bandung"},
        {"look", "real"},
        {"src", "phone"},
        {"fmt", "doc"},
        {"person", "+" + std::to_string(ani)}},
       "sunset",
       {.source = "phone",
        .person = ani,
        .from = 1600000000,
        .to = 1800000000.5,
        .volume = "v1",
        .duration = Catalog::DurationRange{0, 30},
        .place = "Bandung",
        .look = Look::real,
        .format = "doc"},
       48},
      {{{"q", "foto Ani"}}, "foto Ani", {}, 48},
      {{{"q", "   "}}, "   ", {}, 48},
      {{{"q", "P3"}, {"kind", "other"}}, "P3", {.kind = Catalog::Kind::other}, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.query).dump());
    // The same search is made directly on the engine with the expected filters, and the route's
    // answer is compared with that output field by field. The table thus states how parameters are
    // read and not which items match.
    Engine::SearchOutput output = search(c.q, c.filters, c.limit);
    Answer a = ask(get("/search", c.query));
    ASSERT_EQ(a.status, 200) << a.body.dump();
    std::vector<std::string> keys = {"results", "ms", "counts", "normalized", "kind", "llm", "people"};
    // "understood" is the one optional key and comes last. The others are present in any case,
    // with null where the search has no value for them.
    if (output.understanding) keys.push_back("understood");
    EXPECT_EQ(keysOf(a.body), keys);
    EXPECT_EQ(idsOf(a.body["results"]), idsOf(output.results));
    EXPECT_TRUE(a.body["ms"].is_number());
    EXPECT_GE(a.body["ms"].get<double>(), 0);
    EXPECT_EQ(a.body["counts"], counts(engine()));
    // A missing normalized query or kind is written as null and not left out.
    EXPECT_EQ(a.body["normalized"],
              output.normalizedQuery ? ordered_json(*output.normalizedQuery) : ordered_json(nullptr));
    EXPECT_EQ(a.body["kind"], output.kind ? ordered_json(Catalog::rawValue(*output.kind)) : ordered_json(nullptr));
    EXPECT_EQ(a.body["llm"], output.llmReady);
    ordered_json people = ordered_json::array();
    for (const auto& p : output.people) people.push_back({{"id", p.id}, {"name", p.name}});
    EXPECT_EQ(a.body["people"], people);
    if (output.understanding) {
      const auto& u = *output.understanding;
      ordered_json aspects = ordered_json::array();
      // Each aspect is a pair of label and text in an array, which keeps the order of the aspects
      // as the engine gives them.
      for (const auto& [label, text] : u.aspects()) aspects.push_back(ordered_json::array({label, text}));
      EXPECT_EQ(
          a.body["understood"],
          (ordered_json{{"s", u.s}, {"o", u.o}, {"l", u.l}, {"a", u.a}, {"w", u.w}, {"k", u.k}, {"aspects", aspects}}));
    }
  }
  // The readings the table leans on.
  EXPECT_EQ(ask(get("/search", {{"q", "kucing"}})).body["results"].size(), 48u);
  Answer understood = ask(get("/search", {{"q", "kucing main"}}));
  EXPECT_TRUE(understood.body.contains("understood"));
  ASSERT_TRUE(understood.body["understood"]["aspects"].is_array());
  // The loop below would pass without checking anything if the list were empty.
  EXPECT_FALSE(understood.body["understood"]["aspects"].empty());
  for (const auto& aspect : understood.body["understood"]["aspects"]) {
    EXPECT_TRUE(aspect.is_array() && aspect.size() == 2 && aspect[0].is_string() && aspect[1].is_string());
  }
  EXPECT_EQ(ask(get("/search", {{"q", "foto Ani"}})).body["people"].dump(),
            R"([{"id":)" + std::to_string(ani) + R"(,"name":"Ani"}])");
  Answer words = ask(get("/search", {{"q", "sunset"}}));
  ASSERT_FALSE(words.body["results"].empty());
  const ordered_json& first = words.body["results"][0];
  EXPECT_EQ(first["name"], "sunset.jpg");
  // A hit by name has "by" besides score and z. The item has no tags, so that key is missing.
  EXPECT_EQ(keysOf(first), alwaysKeysAnd({"score", "z", "by", "place", "look"}));
  EXPECT_EQ(first["by"], "name");
  EXPECT_EQ(first["score"], 1.0);
  // Checked as text, since a number comparison would not show whether the float's short form was
  // kept.
  EXPECT_EQ(first["z"].dump(), "9.9");
}

TEST_F(RoutesSearch, BrowseReadsItsParameters) {
  std::vector<int64_t> photos;
  // One photo more than the default limit of 60. The times rise by 10 seconds from photo to photo,
  // and numbering from 100 gives names of equal length, so the order by name follows the order of
  // adding.
  for (int n = 0; n < 61; ++n) {
    photos.push_back(add({.path = "/p" + std::to_string(100 + n) + ".jpg",
                          .volume = n % 2 ? "v1" : "v2",
                          .mtime = 1'700'000'000.0 + 10 * n}));
  }
  const int64_t clip =
      add({.path = "/clip.mp4", .kind = Catalog::Kind::video, .frames = {axisEmbedding(2)}, .mtime = 1'600'000'000});
  setDuration(clip, 20);
  const int64_t doc = add({.path = "/doc.pdf", .kind = Catalog::Kind::other});
  // Two copies on two disks, and one file that has no copy.
  CatalogTestAccess::run(catalog(), "UPDATE items SET chash='h1' WHERE id IN (?, ?)", {photos[0], photos[1]});
  // This photo has a hash that occurs on one disk only. The rows without a hash are not reported
  // as lacking a backup.
  CatalogTestAccess::run(catalog(), "UPDATE items SET chash='h2' WHERE id=?", {photos[2]});

  // The reading of a query that is expected, with one field for each argument of the engine's
  // browse().
  struct Case {
    Query query;
    std::optional<Catalog::Kind> kind;
    int64_t limit;
    std::optional<double> from, to;
    std::optional<std::string> volume;
    std::optional<Catalog::DurationRange> duration;
    std::optional<Look> look;
    Catalog::Order order;
    std::optional<std::unordered_set<int64_t>> only;
  };
  const auto n = Catalog::Order::new_;
  // The second case has unreadable values throughout and must equal the first. The last one asks
  // the report store for the ids without a backup while the table is built, so the hashes have to
  // be written before this point.
  const Case cases[] = {
      {{}, {}, 60, {}, {}, {}, {}, {}, n, {}},
      {{{"k", "abc"}, {"kind", "photos"}, {"sort", "newest"}, {"look", "Real"}, {"dur", "20"}},
       {},
       60,
       {},
       {},
       {},
       {},
       {},
       n,
       {}},
      {{{"k", "3"}, {"sort", "old"}}, {}, 3, {}, {}, {}, {}, {}, Catalog::Order::old, {}},
      {{{"kind", "other"}}, Catalog::Kind::other, 60, {}, {}, {}, {}, {}, n, {}},
      {{{"kind", "video"}, {"sort", "name"}}, Catalog::Kind::video, 60, {}, {}, {}, {}, {}, Catalog::Order::name, {}},
      {{{"from", "1700000100"}, {"to", "1700000200"}}, {}, 60, 1700000100, 1700000200, {}, {}, {}, n, {}},
      {{{"dur", "10-30"}}, {}, 60, {}, {}, {}, Catalog::DurationRange{10, 30}, {}, n, {}},
      {{{"vol", "v1"}, {"sort", "big"}}, {}, 60, {}, {}, "v1", {}, {}, Catalog::Order::big, {}},
      {{{"look", "asset"}}, {}, 60, {}, {}, {}, {}, Look::asset, n, {}},
      {{{"nobackup", "all"}}, {}, 60, {}, {}, {}, {}, {}, n, catalog().reports().unbackedIDs("all")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.query).dump());
    // The route is compared with a direct call that gets the expected arguments. The fixed results
    // after the loop make sure that the two do not merely agree on something empty.
    std::vector<Engine::Result> expected = engine().browse(
        {.kind = c.kind, .from = c.from, .to = c.to, .volume = c.volume, .duration = c.duration, .look = c.look},
        c.limit, c.order, c.only);
    Answer a = ask(get("/browse", c.query));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(idsOf(a.body["results"]), idsOf(expected));
    EXPECT_EQ(a.body["counts"], counts(engine()));
  }
  // What the table's readings come to.
  EXPECT_EQ(ask(get("/browse")).body["results"].size(), 60u);
  EXPECT_EQ(idsOf(ask(get("/browse", {{"kind", "other"}})).body["results"]), std::vector<int64_t>{doc});
  EXPECT_EQ(idsOf(ask(get("/browse", {{"dur", "10-30"}})).body["results"]), std::vector<int64_t>{clip});
  EXPECT_EQ(idsOf(ask(get("/browse", {{"nobackup", "all"}})).body["results"]), std::vector<int64_t>{photos[2]});
  // The clip is from 1'600'000'000 and photo 0 is the first of the photos, so these two lead when
  // the oldest come first.
  EXPECT_EQ(idsOf(ask(get("/browse", {{"k", "2"}, {"sort", "old"}})).body["results"]),
            (std::vector<int64_t>{clip, photos[0]}));
}

TEST_F(RoutesSearch, SimilarNeedsAnItemAndLeavesItAndItsCopiesOut) {
  const auto a = axisEmbedding(1);
  const int64_t item = add({.path = "/a.jpg", .frames = {a}, .chash = "h"});
  // Closer to the item than anything else, at 0.99, so it would be the first hit if copies were
  // not left out.
  const int64_t copy = add({.path = "/a-copy.jpg", .frames = {test::withSimilarity(a, 0.99, 7)}, .chash = "h"});
  const int64_t near = add({.path = "/b.jpg", .frames = {test::withSimilarity(a, 0.9, 2)}});
  const int64_t clip =
      add({.path = "/c.mp4", .kind = Catalog::Kind::video, .frames = {test::withSimilarity(a, 0.5, 3)}});
  // On another axis and thus at right angles to the item, yet expected in the list: there is no
  // minimum similarity.
  const int64_t far = add({.path = "/d.jpg", .frames = {axisEmbedding(4)}});
  const std::string i = std::to_string(item);

  // A missing or unreadable id is the caller's error and gets 400; "1.5" is not a whole number. An
  // id that is readable but unknown gets 200 and an empty list, as checked further down.
  for (const Query& query : {Query{}, Query{{"i", "abc"}}, Query{{"i", ""}}, Query{{"i", "1.5"}}, Query{{"k", "3"}}}) {
    Answer a = ask(get("/similar", query));
    EXPECT_EQ(a.status, 400) << nlohmann::json(query).dump();
    EXPECT_EQ(a.body.dump(), R"({"error":"i?"})");
  }
  Answer unknown = ask(get("/similar", {{"i", "999999"}}));
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body["results"], ordered_json::array());

  struct Case {
    Query query;
    std::vector<int64_t> ids;
  };
  // The hits come in falling similarity: 0.9, 0.5, 0. A plus sign before the id is accepted, and
  // an unreadable k or kind is ignored.
  const Case cases[] = {
      {{{"i", i}}, {near, clip, far}},
      {{{"i", "+" + i}, {"k", "abc"}, {"kind", "photos"}}, {near, clip, far}},
      {{{"i", i}, {"kind", "video"}}, {clip}},
      {{{"i", i}, {"k", "1"}}, {near}},
  };
  for (const Case& c : cases) {
    Answer a = ask(get("/similar", c.query));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(idsOf(a.body["results"]), c.ids) << nlohmann::json(c.query).dump();
    EXPECT_EQ(keysOf(a.body), (std::vector<std::string>{"results", "counts"}));
  }
  // The copy appears in none of the expected lists; this line just keeps its id in use.
  EXPECT_NE(copy, 0);
  const ordered_json hit = ask(get("/similar", {{"i", i}})).body["results"][0];
  EXPECT_EQ(keysOf(hit), alwaysKeysAnd({"score", "z", "look"}));
  // The tolerance allows for rounding in the vectors, whose values are floats.
  EXPECT_NEAR(hit["score"].get<double>(), 0.9, 1e-5);
}

TEST_F(RoutesSearch, ImageSearchDecodesTheUploadAndSearchesForIt) {
  const fs::path picture = dir / "upload.jpg";
  // The picture is made on the spot by an external tool, and mustRun() is there to report it if
  // that does not work.
  test::mustRun({test::kConvert, "-size", "300x200", "gradient:orange-navy", picture.string()});
  const std::string bytes = test::readFile(picture);
  // The picture's own embedding, as the engine makes it of the upload.
  const std::vector<float> own =
      EngineTestAccess::imageEncoder(engine()).embed(prepareImage(*decodeImage(picture, 640)));
  // This photo and the clip have the very embedding of the upload, so both match it fully. The
  // photo is expected first.
  const int64_t photo = add({.path = "/upload.jpg", .frames = {own}});
  const int64_t clip = add({.path = "/clip.mp4", .kind = Catalog::Kind::video, .frames = {own}, .chash = "c"});
  add({.path = "/other.jpg", .frames = {axisEmbedding(5)}});

  Answer all = ask(post("/search/image", {}, bytes));
  ASSERT_EQ(all.status, 200) << all.body.dump();
  // The unrelated picture is listed as well: the search ranks the items and does not cut off weak
  // matches.
  ASSERT_EQ(all.body["results"].size(), 3u);
  EXPECT_EQ(keysOf(all.body), (std::vector<std::string>{"results", "counts"}));
  EXPECT_EQ(all.body["results"][0]["i"].get<int64_t>(), photo);
  EXPECT_GT(all.body["results"][0]["score"].get<double>(), 0.99);
  EXPECT_EQ(idsOf(ask(post("/search/image", {{"kind", "video"}}, bytes)).body["results"]), std::vector<int64_t>{clip});
  // One result because of k, while the unreadable kind is ignored.
  EXPECT_EQ(ask(post("/search/image", {{"k", "1"}, {"kind", "photos"}}, bytes)).body["results"].size(), 1u);
  EXPECT_EQ(ask(post("/search/image", {{"k", "x"}}, bytes)).body["results"].size(), 3u);

  // Nothing, something that is no picture, and a picture cut off after 100 bytes, which still
  // begins like a real one. All three have to end in the same answer.
  for (const std::string& body : {std::string(), std::string("just some text"), bytes.substr(0, 100)}) {
    Answer bad = ask(post("/search/image", {}, body));
    EXPECT_EQ(bad.status, 400) << body.size();
    EXPECT_EQ(bad.body.dump(), R"({"error":"Gambar tidak bisa dibaca."})");
  }
}

TEST_F(RoutesSearch, AnUploadThatKillsItsReaderIsRefusedAndTheNextIsServed) {
  const fs::path picture = dir / "upload.png";
  test::mustRun({test::kConvert, "-size", "64x48", "xc:teal", picture.string()});
  const int64_t photo = add({.path = "/upload.png", .frames = {axisEmbedding(1)}});
  // The body is a command for the picture reader and not a picture. The reader obeys it because
  // the environment variable for its test hooks is set at the start of the program.
  for (const char* hook : {"crash", "syscall"}) {
    Answer bad = ask(post("/search/image", {}, std::string("quorvin-reader-test:") + hook + "\n"));
    EXPECT_EQ(bad.status, 400) << hook;
    // The text differs from that for an unreadable picture, so the two causes can be told apart
    // from the answer.
    EXPECT_EQ(bad.body.dump(), R"({"error":"Gambar tidak bisa dibaca: pembacanya terhenti."})") << hook;
    // The same agent has to serve a good upload right after the reader ended. Since the loop runs
    // twice, the second ending also comes after a successful upload.
    Answer next = ask(post("/search/image", {}, test::readFile(picture)));
    ASSERT_EQ(next.status, 200) << next.body.dump();
    ASSERT_EQ(next.body["results"].size(), 1u);
    EXPECT_EQ(next.body["results"][0]["i"].get<int64_t>(), photo);
  }
}

TEST_F(RoutesSearch, SearchesAreCountedInTheUsageStatistics) {
  const int64_t item = add({.path = "/a.jpg", .frames = {axisEmbedding(1)}});
  add({.path = "/b.jpg", .frames = {axisEmbedding(2)}});
  AgentState& state = agent();
  // The statistics belong to the agent's loop, so they are put in place and read there through
  // onLoop() and not from the test's own thread.
  test::onLoop(state.loop,
               [&] { state.stats() = std::make_unique<UsageStats>(dir / "data" / "stats.json", true, true); });
  auto counted = [&] {
    // The preview is a list of days, and the last one holds the counts of the requests made here.
    // With nothing recorded the list is empty and an empty object stands for it.
    const ordered_json days = test::onLoop(state.loop, [&] { return state.stats()->preview(); });
    return days.empty() ? ordered_json::object() : days.back()["counts"];
  };

  // Not counted: an empty query, a search that asked for the language
  // model, a similar-items request without an item.
  ask(get("/search", {{"q", ""}}));
  // The wait for the language model would distort the speed classes; the value "1" is what marks
  // such a search.
  ask(get("/search", {{"q", "kucing"}, {"llm", "1"}}));
  ask(get("/similar", {{"i", "abc"}}));
  EXPECT_EQ(counted(), ordered_json::object());

  ask(get("/search", {{"q", "kucing"}}));
  // Only "1" asks for the language model. With "true" this is an ordinary search and is counted.
  ask(get("/search", {{"q", "kucing"}, {"llm", "true"}}));
  // The upload is refused and still counted, as the check on "search.image" below shows.
  EXPECT_EQ(ask(post("/search/image", {}, "not a picture")).status, 400);
  ask(get("/similar", {{"i", std::to_string(item)}}));
  ordered_json counts = counted();
  int64_t speeds = 0;
  // Which class a search falls into depends on the machine, so the three are added up; the two
  // ordinary searches have to give 2.
  for (const char* speed : {"search.fast", "search.ok", "search.slow"}) speeds += counts.value(speed, 0);
  EXPECT_EQ(speeds, 2) << counts.dump();
  EXPECT_EQ(counts["search.image"], 1);
  // Just the request with a valid item is counted, not the earlier one with i=abc.
  EXPECT_EQ(counts["search.similar"], 1);
  // The routes record that a search took place, not what was searched for.
  EXPECT_EQ(test::onLoop(state.loop, [&] { return state.stats()->preview(); }).back()["queries"],
            ordered_json::object())
      << "the page reports the texts";
}

TEST_F(RoutesSearch, LimitsOutOfTheOrdinaryAnswerWithoutFailing) {
  const fs::path picture = dir / "upload.png";
  test::mustRun({test::kConvert, "-size", "64x48", "xc:#336699", picture.string()});
  const std::string bytes = test::readFile(picture);
  const int64_t item = add({.path = "/a.jpg", .frames = {axisEmbedding(1)}});
  add({.path = "/b.jpg", .frames = {axisEmbedding(2)}});
  // Zero, a negative number and both ends of the 64-bit range. The extremes matter because the
  // smallest value has no positive counterpart and adding to the largest one overflows.
  for (const char* k : {"0", "-1", "-9223372036854775808", "9223372036854775807"}) {
    // All four routes that take a k are asked with the same value, since each of them hands its
    // limit on separately.
    const Answer answers[] = {
        ask(get("/search", {{"q", "kucing"}, {"k", k}})),
        ask(get("/browse", {{"k", k}})),
        ask(get("/similar", {{"i", std::to_string(item)}, {"k", k}})),
        ask(post("/search/image", {{"k", k}}, bytes)),
    };
    for (const Answer& a : answers) {
      EXPECT_EQ(a.status, 200) << "k=" << k << " " << a.body.dump();
      EXPECT_TRUE(a.body["results"].is_array()) << "k=" << k;
      // How many results such a limit gives is left open. The catalog has two items, so more than
      // two would be wrong in any case.
      EXPECT_LE(a.body["results"].size(), 2u) << "k=" << k;
    }
  }
}

TEST_F(RoutesSearch, UnknownPathsAndMethodsAreNotFound) {
  // Method and path have to match exactly: "get" in lower case, "/Browse", a trailing slash and a
  // longer word are all unknown. A known path with another method is 404 as well, not 405.
  const std::pair<const char*, const char*> requests[] = {
      {"HEAD", "/search"}, {"POST", "/search"},  {"GET", "/search/"},          {"GET", "/search/image"},
      {"get", "/browse"},  {"GET", "/Browse"},   {"POST", "/browse"},          {"POST", "/similar"},
      {"PUT", "/similar"}, {"GET", "/similars"}, {"OPTIONS", "/search/image"}, {"GET", "/nowhere"},
  };
  for (const auto& [method, path] : requests) {
    Request r = get(path);
    // Set after the request is built, because get() fills in GET.
    r.method = method;
    Answer a = ask(r);
    EXPECT_EQ(a.status, 404) << method << " " << path;
    EXPECT_EQ(a.body.dump(), R"({"error":"not found"})");
  }
}

TEST_F(RoutesSearch, NumbersThatAreNotFiniteAreWrittenAsNull) {
  // A product with NaN is NaN, so the similarity of this item to anything else is not a number.
  const int64_t broken = add({.path = "/broken.jpg", .frames = {std::vector<float>(768, std::nanf(""))}});
  const int64_t fine = add({.path = "/fine.jpg", .frames = {axisEmbedding(1)}});
  const int64_t endless = add({.path = "/endless.mp4", .kind = Catalog::Kind::video});
  // Makes the catalog itself deliver an infinite value, while the other case arises in the
  // computation.
  setDuration(endless, kInfinity);
  // Called for its effect: it sets up the state that the handler below is given.
  agent();
  // The agent's own way in.
  HTTPServer server(0, mainLoopHandler(state));

  // Sent over a real connection, so the text that is checked is the one a client receives and not
  // a JSON value inside the program.
  HTTPResponse similar = httpGet(server.port(), "/similar?i=" + std::to_string(fine), 60s);
  EXPECT_EQ(similar.status, 200);
  ASSERT_NE(similar.body, "{}");
  nlohmann::json hits = nlohmann::json::parse(similar.body)["results"];
  ASSERT_EQ(hits.size(), 1u);
  // The only other item with a frame, so it is listed in spite of its score.
  EXPECT_EQ(hits[0]["i"], broken);
  EXPECT_TRUE(hits[0]["score"].is_null()) << similar.body;
  EXPECT_TRUE(hits[0]["z"].is_null());
  // The raw text is searched too, to show that null is what was written and not what a parser made
  // of it.
  EXPECT_NE(similar.body.find(R"("score":null,"z":null)"), std::string::npos);

  HTTPResponse listing = httpGet(server.port(), "/browse?kind=video", 60s);
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find(R"("dur":null)"), std::string::npos) << listing.body;
  EXPECT_EQ(nlohmann::json::parse(listing.body)["results"][0]["i"], endless);
}

// A language-model server that answers "/health" at once and holds every
// chat request until the test lets it go.
class HeldLanguageModel {
 public:
  // The server starts with port 0 and so gets a free port, which port() reports. Its handler keeps
  // the respond function of a chat request instead of calling it, and the caller waits until
  // answer() calls it.
  HeldLanguageModel()
      : server_(0, [this](Request request, Respond respond) {
          if (request.path == "/health") {
            respond(Response::json({{"status", "ok"}}));
            return;
          }
          // The handler and the test run on different threads, so the held requests are touched
          // under the lock alone.
          std::lock_guard<std::mutex> lock(lock_);
          held_.push_back(std::move(respond));
          changed_.notify_all();
        }) {}
  // Lets go of whatever is still held, so that a test that ends early does not leave searches
  // waiting. The answer has no choices and thus no reading.
  ~HeldLanguageModel() { answer(R"({"choices":[]})"); }

  int port() const { return server_.port(); }
  // Chat requests received so far, answered or held.
  size_t chatsSeen() {
    std::lock_guard<std::mutex> lock(lock_);
    // Both parts are read under one lock, and answer() moves requests from one to the other under
    // the same lock, so the sum does not dip in between.
    return answered_ + held_.size();
  }
  // Waits for requests that are held now. Those already answered do not count, so after answer()
  // the same call waits for new ones. It returns false after 60 seconds.
  bool waitForChats(size_t n) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, 60s, [&] { return held_.size() >= n; });
  }
  // Gives all held requests the same body.
  void answer(const std::string& body) {
    std::vector<Respond> held;
    {
      std::lock_guard<std::mutex> lock(lock_);
      // The list is taken over under the lock and answered after it is released, so new requests
      // can be received while the answers go out.
      held.swap(held_);
      answered_ += held.size();
    }
    for (const Respond& respond : held) respond(Response::data(body, "application/json", 200, false));
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Respond> held_;
  size_t answered_ = 0;
  // Declared last, so it is built after the lock, the condition and the list its handler uses, and
  // is destroyed before them.
  HTTPServer server_;
};

// Three kinds of work have to stay out of each other's way: a search that waits for the language
// model, pixel jobs that fill their queue, and ordinary requests through the main loop. The first
// two are held back by the test while the third is tried.
TEST_F(RoutesSearch, SearchesRunApartFromTheMainLoopAndFromThePixelWork) {
  HeldLanguageModel model;
  // The options are set before the engine is first used, so that it starts with this model and
  // these timings.
  options.languageModelPort = model.port();
  options.understandingTimings = test::fast();
  // The short test timings would give up on a chat that is held on purpose; this limit outlasts
  // the test's own waits.
  options.understandingTimings.requestTimeout = 120s;
  add({.path = "/pantai.jpg", .frames = {axisEmbedding(1)}});
  add({.path = "/kucing.jpg", .frames = {axisEmbedding(2)}});
  // The engine has to have seen the model as ready, or the search with llm=1 would not wait for
  // it.
  ASSERT_TRUE(test::waitUntil([&] { return engine().understanding().ready(); }));
  agent();

  // Five slow jobs on the pixel-work queue.
  std::mutex m;
  std::condition_variable cv;
  // The jobs keep book of themselves: running is the number inside at the moment, most the highest
  // value it reached, finished the number whose result came back. All three are guarded by m.
  int running = 0, most = 0, finished = 0;
  bool release = false;
  auto letGo = [&] {
    std::lock_guard<std::mutex> lock(m);
    release = true;
    cv.notify_all();
  };
  // Releases the jobs on any way out of the test, including an ASSERT that returns early, since
  // they would otherwise wait forever. On the normal path letGo() runs twice, which just sets the
  // flag again.
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } releaseAtEnd{letGo};
  for (int n = 0; n < 5; ++n) {
    // Started from the main loop, as a route would do it. The first function is the slow work and
    // the second receives its result.
    mainLoop.loop.post([&] {
      offMain<int>(
          state,
          [&] {
            std::unique_lock<std::mutex> lock(m);
            most = std::max(most, ++running);
            cv.notify_all();
            // The job keeps its slot on the queue until release is set; the wait gives up the
            // mutex, so the other jobs can enter and be counted.
            cv.wait(lock, [&] { return release; });
            --running;
            return 1;
          },
          [&](int done) {
            std::lock_guard<std::mutex> lock(m);
            finished += done;
            cv.notify_all();
          });
    });
  }
  {
    std::unique_lock<std::mutex> lock(m);
    // Four of the five jobs get in, which is how many the queue runs at once. From here on it is
    // full.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return running == 4; }));
  }
  // A search that waits for the language model.
  std::future<Response> waiting = send(get("/search", {{"q", "pantai indah"}, {"llm", "1"}}));
  // Makes sure that the search has reached the model before the others are tried; without it they
  // might overtake a search that had not begun to wait.
  ASSERT_TRUE(model.waitForChats(1));

  // Meanwhile other searches and listings are answered.
  Answer quick = ask(get("/search", {{"q", "kucing"}}));
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body["results"].size(), 2u);
  // Tells that the model is ready, not that it was asked: this search had no llm=1.
  EXPECT_EQ(quick.body["llm"], true);
  EXPECT_EQ(ask(get("/browse")).body["results"].size(), 2u);
  EXPECT_EQ(ask(get("/search")).status, 200);
  // A wait of zero seconds merely asks whether the answer is there yet.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(running, 4) << "the fifth job waits for a slot";
    EXPECT_EQ(finished, 0);
  }

  letGo();
  {
    std::unique_lock<std::mutex> lock(m);
    // Each job returns 1, so finished reaches 5 when all results have come back.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return finished == 5; }));
    // The fifth job ran after the release and still did not raise the highest number above four.
    EXPECT_EQ(most, 4);
  }
  // Freeing the pixel queue does not bring the search to an end, so it was waiting for the model
  // and not for a slot there.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "the search still waits for its reading";

  // Lets the held search go on with a reading whose words all occur in its query.
  model.answer(chatAnswer(R"({"s":"pantai","o":"","l":"pantai","a":"","w":"","k":""})"));
  Answer understood = answerOf(waiting);
  EXPECT_EQ(understood.status, 200);
  EXPECT_EQ(understood.body["llm"], true);
  ASSERT_TRUE(understood.body.contains("understood")) << understood.body.dump();
  EXPECT_EQ(understood.body["understood"]["s"], "pantai");
  EXPECT_EQ(understood.body["results"].size(), 2u);
}

TEST_F(RoutesSearch, SearchesWaitingForTheLanguageModelHoldNoSearchThread) {
  HeldLanguageModel model;
  // As in the test before, the model's port and the long timeout have to be set before the engine
  // is used.
  options.languageModelPort = model.port();
  options.understandingTimings = test::fast();
  options.understandingTimings.requestTimeout = 120s;
  const int64_t beach = add({.path = "/pantai.jpg", .frames = {axisEmbedding(1)}});
  add({.path = "/kucing.jpg", .frames = {axisEmbedding(2)}});
  // A model that is not ready would not be asked, and the waits for chats below would run out.
  ASSERT_TRUE(test::waitUntil([&] { return engine().understanding().ready(); }));
  agent();

  // As many searches waiting for their readings as there are search threads;
  // the model is asked by at most kLanguageModelThreads of them at once.
  const std::vector<std::string> queries = {"pantai indah", "kucing lucu", "gunung tinggi", "laut biru",
                                            "hutan hijau",  "kota malam",  "sungai jernih", "langit senja"};
  // One search for each search thread: if a waiting search kept its thread, none would be left for
  // the requests below. The texts all differ, so no reading can come from another one's cache
  // entry.
  ASSERT_EQ(queries.size(), static_cast<size_t>(kSearchThreads));
  ASSERT_LE(kLanguageModelThreads, kSearchThreads);
  std::vector<std::future<Response>> waiting;
  // Sent without waiting for the answers, so all eight are under way together.
  for (const std::string& q : queries) waiting.push_back(send(get("/search", {{"q", q}, {"llm", "1"}})));
  // As many chats as the limit allows arrive at once; the remaining searches queue up for their
  // turn to ask.
  ASSERT_TRUE(model.waitForChats(kLanguageModelThreads));

  // Every other search, listing and similar-item search is answered meanwhile.
  auto answeredSoon = [&](const Request& request) {
    // Sent and then waited for with a limit, so that a search stuck behind the model shows up as a
    // failed check and not as a test that hangs. In that case an empty answer is returned and the
    // checks on it fail.
    std::future<Response> pending = send(request);
    EXPECT_EQ(pending.wait_for(30s), std::future_status::ready) << request.path << " waited for the model";
    return pending.wait_for(0s) == std::future_status::ready ? answerOf(pending) : Answer{};
  };
  Answer plain = answeredSoon(get("/search", {{"q", "kucing"}}));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body["results"].size(), 2u);
  EXPECT_EQ(answeredSoon(get("/browse")).body["results"].size(), 2u);
  EXPECT_EQ(answeredSoon(get("/similar", {{"i", std::to_string(beach)}})).status, 200);
  // None of the eight may have finished, or the requests above would have been tried with threads
  // free.
  for (auto& pending : waiting) EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

  // Each search goes on with the reading (pruned to what its own words support).
  const std::string reading = chatAnswer(R"({"s":"pantai","o":"","l":"pantai","a":"","w":"","k":""})");
  model.answer(reading);
  // Each answer frees the askers for the next round until all queries had their turn. With a limit
  // of 3, say, the rounds for eight queries would be 3, 3 and 2, the last one cut down by min().
  for (size_t asked = kLanguageModelThreads; asked < queries.size(); asked += kLanguageModelThreads) {
    ASSERT_TRUE(model.waitForChats(std::min<size_t>(kLanguageModelThreads, queries.size() - asked)));
    model.answer(reading);
  }
  for (size_t n = 0; n < waiting.size(); ++n) {
    Answer answer = answerOf(waiting[n]);
    EXPECT_EQ(answer.status, 200);
    ASSERT_TRUE(answer.body.contains("understood")) << answer.body.dump();
    // The same reading goes to all searches, but its words occur in the first query alone. For the
    // others it is pruned, so just its presence is checked.
    if (n == 0) EXPECT_EQ(answer.body["understood"]["s"], "pantai");
  }
  // Eight requests for eight searches: waiting for a turn does not lead to a second request.
  EXPECT_EQ(model.chatsSeen(), queries.size()) << "each search asked once";
  // Now cached: asked again with llm=1, the reading comes without a request.
  Answer again = ask(get("/search", {{"q", "pantai indah"}, {"llm", "1"}}));
  EXPECT_EQ(again.body["understood"]["s"], "pantai");
  // The number has not grown, so the repeated query was answered from the cache. A new chat would
  // also have been held, and ask() would have waited for it.
  EXPECT_EQ(model.chatsSeen(), queries.size());
}

}  // namespace
}  // namespace quorvin
