// The remote drive import routes through the router, on a real engine with
// the generated models, a real catalog in a temporary folder and JPEGs made
// by ImageMagick: the volume, the sync of the file list, the pushed
// pictures, the removal of what the drive no longer holds, and one sync
// over the agent's HTTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/Startup.h"
#include "analysis/Encoders.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "http/Routes.h"
#include "indexer/Indexer.h"
#include "platform/HTTPClient.h"
#include "platform/ImageDecoder.h"
#include "search/EngineVolumes.h"
#include "support/Base64.h"
#include "support/CatalogAccess.h"
#include "support/EngineFixture.h"
#include "support/LoopThread.h"
#include "support/RouteCalls.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using A = CatalogTestAccess;
using Answer = test::RouteAnswer;
using test::base64;
using test::keysOf;

// Set before the first reader starts: the readers of this executable honour
// their test hooks.
[[maybe_unused]] const int kReaderHooksOn = ::setenv("QUORVIN_READER_TEST_HOOKS", "1", 1);

constexpr const char* kSource = "gdrive:me@example.com";

// The agent's state around a real engine, with its main loop on a thread of its own.
class RemoteRoutes : public ::testing::Test {
 protected:
  // The agent state comes first because makeEngine reads the catalog path from it. The search
  // queue and the engine are then put into that same state, where the routes and the helpers below
  // find them.
  RemoteRoutes() {
    test::setUpAgentState(state, data / "catalog.sqlite", data);
    state.searchWork = std::make_unique<WorkQueue>("quorvin.search", kSearchThreads);
    state.engine = test::makeEngine(state.catalogPath);
  }

  // The router's answer to a POST of the raw body, once it comes.
  Answer ask(const std::string& path, const std::string& body) {
    // The request goes to the router on the loop's thread, while the test thread waits in
    // answerOf. The body is passed on as raw text so that tests can also send what is not JSON.
    Request request;
    request.method = "POST";
    request.path = path;
    request.body = body;
    return answerOf(test::routeOnLoop(state, request));
  }
  Answer post(const std::string& path, const json& body) { return ask(path, body.dump()); }
  Answer answerOf(std::future<Response> answer) {
    // The wait is bounded so that a route that never answers fails the test instead of hanging it.
    // The failure is recorded without leaving the test, and the caller goes on with a default
    // Answer.
    if (!test::arrives(answer, 120s)) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    // A response that gives no JSON answer becomes a default Answer, so the caller's own
    // expectations report it.
    return test::jsonAnswer(answer.get()).value_or(Answer{});
  }

  Engine& engine() { return *state.engine; }
  Catalog& catalog() { return engine().catalog(); }

  // A failed assertion in this helper leaves the helper alone, not the test that called it. The
  // test goes on and fails again at its next step.
  void begin(const std::string& name = "Drive Saya") {
    ASSERT_EQ(post("/remote/begin", {{"source", kSource}, {"name", name}}).status, 200);
  }
  // POST "/remote/thumb" for one file; the fields given replace the defaults.
  Answer thumb(const std::string& id, const std::string& path, const json& fields = json::object()) {
    // The defaults matter to the sync tests: a file listed later with mtime 1000 and size 10
    // counts as unchanged. The update replaces a default of the same name and adds the other
    // fields, such as "jpeg" or "kind". Without a "kind" the item is imported as a photo.
    json body = {{"source", kSource}, {"id", id}, {"path", path}, {"mtime", 1000}, {"size", 10}};
    body.update(fields);
    return post("/remote/thumb", body);
  }
  // The map is keyed by the drive's file id, not by the item id. When two items share a key, the
  // newest one stands for it, which the test of files imported twice relies on.
  std::map<std::string, Catalog::RemoteRow> rows(const std::string& source = kSource) {
    return catalog().trash().remoteItems(source);
  }
  // Item ids are positive, so -1 can stand for a file that has no item.
  int64_t idOf(const std::string& key) {
    auto all = rows();
    auto found = all.find(key);
    return found == all.end() ? -1 : found->second.id;
  }
  // The items the vector index holds rows of.
  std::set<int64_t> indexed() {
    std::set<int64_t> ids;
    // The search serves as a listing: its limit of 100,000 lies far above the rows a test here
    // adds, 1,612 at the most, so the order of the hits does not matter. The set folds several
    // rows of one item into one id.
    for (const auto& hit : engine().index().search(std::vector<float>(embeddingDim(), 1.0f), 100'000)) {
      ids.insert(hit.itemID);
    }
    return ids;
  }
  bool hasThumbnail(int64_t id) { return fs::exists(engine().indexer().thumbnailPath(id)); }
  std::set<std::string> thumbnailFiles() {
    std::set<std::string> names;
    // With an error code, a folder that cannot be opened gives an empty set rather than an
    // exception, so a catalog without thumbnails compares as one with none.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(catalog().thumbsDir(), ec)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // A JPEG of a gradient, in base64.
  std::string jpeg(int width, int height) {
    // The counter gives each picture a file of its own, picture1.jpg, picture2.jpg and so on, so a
    // later picture does not overwrite an earlier one.
    const fs::path file = dir / ("picture" + std::to_string(++pictures_) + ".jpg");
    test::mustRun({test::kConvert, "-size", std::to_string(width) + "x" + std::to_string(height), "gradient:red-blue",
                   file.string()});
    return base64(test::readFile(file));
  }
  std::string column(const std::string& name, int64_t id) {
    // The column name is pasted into the statement, since SQL cannot bind names; the id is bound.
    // If no item has the id, at(0) throws and the test fails.
    return A::query(catalog(), "SELECT " + name + " FROM items WHERE id=?", {id},
                    [](const A::Row& r) { return r.text(0); })
        .at(0);
  }
  // n remote photos of the volume written straight into the catalog, keyed
  // "k0000", "k0001" ... in the order of their ids; their ids.
  std::vector<int64_t> addRemoteRows(const std::string& source, int n) {
    // The volume is recorded before the early return, so n = 0 leaves a volume that exists but
    // holds nothing. That is the state one case of the cut-short test needs.
    catalog().trash().upsertVolume(source, source, std::nullopt);
    if (n == 0) return {};
    std::vector<test::ItemFields> rows;
    for (int i = 0; i < n; ++i) {
      char key[16];
      // The padding to four digits makes the order of the texts the order of the numbers, which
      // the query below depends on: unpadded, "k10" would sort before "k2". It holds up to 9,999
      // rows.
      std::snprintf(key, sizeof key, "k%04d", i);
      rows.push_back({.volume = source,
                      .path = "/f" + std::to_string(i) + ".jpg",
                      .mtime = 1000,
                      .size = 10,
                      .remote = key,
                      .chash = std::string(Catalog::kHashMarkers.none)});
    }
    test::addItemRows(catalog(), rows);
    // Sorting by key makes the id at index i belong to the key of number i. Tests use this to tell
    // which items a list made by keys() leaves out.
    return A::query(catalog(), "SELECT id FROM items WHERE volume_uuid=? ORDER BY remote", {source},
                    [](const A::Row& r) { return r.integer(0); });
  }
  // The range is half open: keys(1, 3) gives "k0001" and "k0002", and keys(3, 3) gives an empty
  // list. The format must stay the one addRemoteRows writes, or the lists would name no stored
  // file.
  static std::vector<std::string> keys(int from, int to) {
    std::vector<std::string> list;
    char key[16];
    for (int i = from; i < to; ++i) {
      std::snprintf(key, sizeof key, "k%04d", i);
      list.push_back(key);
    }
    return list;
  }
  // One index row and a thumbnail file for each item.
  void giveRowsAndThumbnails(const std::vector<int64_t>& ids) {
    for (int64_t id : ids) {
      // The remainder keeps the axis number below 768 however high the ids climb. Two items may
      // share an axis; the tests look at which ids are indexed, not at how well they match.
      engine().index().append(id, {Catalog::Frame{0, id, -1, test::axisEmbedding(static_cast<int>(id % 768))}});
      // The content is not a real JPEG. The tests that use these files check just whether they
      // exist.
      test::writeFile(engine().indexer().thumbnailPath(id), "jpeg");
    }
  }

  // The order of these members counts. The data folder's path is built from dir, and the state
  // takes the loop of main, so both must exist first. Destruction runs the other way: the state
  // goes before the loop's thread, and the temporary folder goes last.
  test::TempDir dir;
  const fs::path data = dir / "data";
  test::LoopThread main;
  AgentState state{main.loop};

 private:
  int pictures_ = 0;
};

TEST_F(RemoteRoutes, BeginRecordsAndListsTheVolumeWithoutTouchingTheVersion) {
  // In turn: an empty body, text that is not JSON, an array, a source that is not text, a wrong
  // prefix, the prefix in capitals, and no source. None may record a volume, which the empty list
  // after the loop confirms.
  for (const std::string& body :
       {std::string(""), std::string("not json"), std::string("[]"), json{{"source", 5}}.dump(),
        json{{"source", "drive:me"}}.dump(), json{{"source", "GDRIVE:me"}}.dump(), json{{"name", "x"}}.dump()}) {
    Answer refused = ask("/remote/begin", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.body.dump(), R"({"error":"source?"})") << body;
  }
  EXPECT_TRUE(catalog().trash().volumes().empty());

  Answer opened = post("/remote/begin", {{"source", kSource}});
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.body.dump(), R"({"ok":true})");
  auto listed = engine().volumes().volumes();
  ASSERT_EQ(listed.size(), 1u) << "listed at once, though it holds no items";
  EXPECT_EQ(listed[0].uuid, kSource);
  EXPECT_EQ(listed[0].name, "me@example.com");
  EXPECT_EQ(listed[0].mountPath, std::nullopt);

  // A second begin for the same source renames its volume instead of adding another, so a sync can
  // be started over at will.
  EXPECT_EQ(post("/remote/begin", {{"source", kSource}, {"name", "Drive Kantor"}}).status, 200);
  listed = engine().volumes().volumes();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Drive Kantor");
  // Two accepted calls and seven refused ones leave the version at 0: beginning a sync changes no
  // items.
  EXPECT_EQ(state.version, 0);
}

TEST_F(RemoteRoutes, FilesFollowMovesImportOtherFilesAndNameWhatNeedsAPicture) {
  begin();
  // These calls store the facts that the listing below is compared with. The sizes differ from
  // file to file, and mtime stays at the default of 1000 throughout.
  ASSERT_EQ(thumb("a", "/A/a.jpg").body["ok"], true);
  ASSERT_EQ(thumb("b", "/b.jpg", {{"size", 20}}).body["ok"], true);
  ASSERT_EQ(thumb("g", "/g.mp4", {{"kind", "video"}, {"size", 30}}).body["ok"], true);
  ASSERT_EQ(thumb("h", "/h.jpg", {{"size", 40}}).body["ok"], true);
  ASSERT_EQ(thumb("t", "/t.jpg", {{"size", 60}}).body["ok"], true);
  // The file comes without a kind and is imported by the listing itself as an "other" file. It
  // needs no picture, so "need" stays empty.
  ASSERT_EQ(post("/remote/files",
                 {{"source", kSource}, {"files", {{{"id", "o"}, {"path", "/o.pdf"}, {"mtime", 1000}, {"size", 50}}}}})
                .body["need"],
            json::array());
  const std::map<std::string, Catalog::RemoteRow> before = rows();
  ASSERT_EQ(before.size(), 6u);
  const int64_t version = state.version;

  // Each entry takes a different branch. The stored mtime is 1000: 1000.5 with the same size still
  // counts as unchanged, so "a" is merely moved, while 1001.0 is a full second off and makes "b"
  // changed. For "g" the time is close enough, but size 31 against 30 decides. An entry that
  // cannot be used is skipped without failing the rest.
  const json files = json::array({
      {{"id", "a"}, {"path", "/B/a2.jpg"}, {"mtime", 1000.5}, {"size", 10}, {"kind", "photo"}},  // moved
      {{"id", "b"}, {"path", "/b.jpg"}, {"mtime", 1001.0}, {"size", 20}, {"kind", "photo"}},     // 1 s: changed
      {{"id", "c"}, {"path", "/c.docx"}, {"mtime", 5}, {"size", 7}, {"kind", "document"}},       // other, new
      {{"id", "d"}, {"mtime", 5}, {"size", 1}, {"kind", "photo"}},                               // no path
      {{"id", 5}, {"path", "/num.jpg"}, {"kind", "photo"}},                                      // id not text
      {{"id", "big"}, {"path", "/big.jpg"}, {"size", 9223372036854775808u}, {"kind", "photo"}},  // 2^63
      {{"id", "huge"}, {"path", "/huge.pdf"}, {"size", 1e300}},                                  // beyond 64 bits
      {{"id", "g"}, {"path", "/g.mp4"}, {"mtime", 999.5}, {"size", 31}, {"kind", "video"}},      // size changed
      {{"id", "h"}, {"path", "/h.jpg"}, {"mtime", 1000}, {"size", 40}, {"kind", "video"}},       // kind changed
      {{"id", "o"}, {"path", "/o.pdf"}, {"mtime", 1000}, {"size", 50}},                          // unchanged other
      {{"id", "t"}, {"path", "/b.jpg"}, {"mtime", 1000}, {"size", 60}, {"kind", "photo"}},       // onto a taken path
      {{"id", "n"}, {"path", "/n.jpg"}, {"kind", "Photo"}},                                      // kinds match exactly
      json::object(),
      {{"id", "new"}, {"path", "/new.mp4"}, {"kind", "video"}},
  });
  Answer synced = post("/remote/files", {{"source", kSource}, {"files", files}});
  ASSERT_EQ(synced.status, 200);
  EXPECT_EQ(keysOf(synced.body), (std::vector<std::string>{"ok", "need"}));
  EXPECT_EQ(synced.body["ok"], true);
  // The list keeps the order of the listing. It holds changed or unknown photos and videos; other
  // files are never in it, because the listing alone is enough to import them.
  EXPECT_EQ(synced.body["need"], json::array({"b", "g", "h", "new"}));
  // The version rises once for the whole listing, although this one moves "a" and imports "c" and
  // "n".
  EXPECT_EQ(state.version, version + 1);

  const std::map<std::string, Catalog::RemoteRow> after = rows();
  EXPECT_EQ(after.at("a").id, before.at("a").id) << "a move keeps the item";
  EXPECT_EQ(after.at("a").path, "/B/a2.jpg");
  EXPECT_EQ(catalog().items().items({after.at("a").id}, false).at(0).name, "a2.jpg");
  // The listing leaves the old row as it was, with its old mtime and size. If the sync broke off
  // before the picture came, the next listing would therefore ask for "b" again.
  EXPECT_EQ(after.at("b"), before.at("b")) << "a changed photo waits for its picture";
  EXPECT_EQ(after.at("g"), before.at("g"));
  EXPECT_EQ(after.at("o"), before.at("o")) << "an unchanged other file is not imported again";
  EXPECT_EQ(after.at("t"), before.at("t")) << "a move onto a taken path is left out";
  EXPECT_EQ(after.at("c").kind, "other");
  EXPECT_EQ(after.at("c").path, "/c.docx");
  EXPECT_EQ(after.at("c").size, 7);
  EXPECT_EQ(after.at("c").mtime, 5);
  EXPECT_EQ(after.at("n").kind, "other");
  for (const char* skipped : {"d", "5", "big", "huge", "new"}) EXPECT_EQ(after.count(skipped), 0u) << skipped;
  // Six items from before, plus the new "c" and "n".
  EXPECT_EQ(after.size(), 8u);
}

TEST_F(RemoteRoutes, MalformedBodiesAnswer400AndChangeNothing) {
  begin();
  // The item gets a real picture so that there is an index row and a thumbnail file to lose;
  // comparing empty sets afterwards would prove little.
  ASSERT_EQ(thumb("a", "/a.jpg", {{"jpeg", jpeg(64, 48)}}).body["ok"], true);
  const auto before = rows();
  const auto thumbnails = thumbnailFiles();
  const auto indexedBefore = indexed();
  const int64_t version = state.version;

  struct Case {
    std::string path;
    std::string body;
    std::string error;
  };
  const json files = json::array({{{"id", "x"}, {"path", "/x.pdf"}}});
  // A body of the wrong shape is refused as a whole, so one text among the files or one number
  // among the ids spoils the request. This differs from a file object with missing or odd fields,
  // which the listing skips. The error names what the route expected: "files?", "thumb?" or
  // "ids?".
  const std::vector<Case> cases = {
      {"/remote/files", "not json", "files?"},
      {"/remote/files", files.dump(), "files?"},
      {"/remote/files", json{{"source", kSource}}.dump(), "files?"},
      {"/remote/files", json{{"source", kSource}, {"files", files[0]}}.dump(), "files?"},
      {"/remote/files", json{{"source", kSource}, {"files", {files[0], "y"}}}.dump(), "files?"},
      {"/remote/files", json{{"source", "me"}, {"files", files}}.dump(), "files?"},
      {"/remote/files", json{{"source", 1}, {"files", files}}.dump(), "files?"},
      {"/remote/thumb", "{\"source\":", "thumb?"},
      {"/remote/thumb", json::array({kSource, "a", "/a.jpg"}).dump(), "thumb?"},
      {"/remote/thumb", json{{"source", kSource}, {"id", "a"}}.dump(), "thumb?"},
      {"/remote/thumb", json{{"source", kSource}, {"path", "/a.jpg"}}.dump(), "thumb?"},
      {"/remote/thumb", json{{"source", kSource}, {"id", 1}, {"path", "/a.jpg"}}.dump(), "thumb?"},
      {"/remote/thumb", json{{"source", kSource}, {"id", "a"}, {"path", {"/a.jpg"}}}.dump(), "thumb?"},
      {"/remote/thumb", json{{"source", "drive:me"}, {"id", "a"}, {"path", "/a.jpg"}}.dump(), "thumb?"},
      {"/remote/end", "", "ids?"},
      {"/remote/end", "[]", "ids?"},
      {"/remote/end", json{{"source", kSource}}.dump(), "ids?"},
      {"/remote/end", json{{"source", kSource}, {"ids", {"a", 1}}}.dump(), "ids?"},
      {"/remote/end", json{{"source", kSource}, {"ids", "a"}}.dump(), "ids?"},
      {"/remote/end", json{{"source", "me@example.com"}, {"ids", json::array()}}.dump(), "ids?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Answer refused = ask(c.path, c.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body.dump(), json({{"error", c.error}}).dump());
  }
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(thumbnailFiles(), thumbnails);
  EXPECT_EQ(indexed(), indexedBefore);
  EXPECT_EQ(state.version, version);
}

TEST_F(RemoteRoutes, ThumbImportsWithWhateverPictureItCanRead) {
  begin();
  // The picture is larger than a thumbnail, so that the size check after the loop shows it being
  // scaled down.
  const std::string picture = jpeg(2000, 1500);
  const std::string svg = base64(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"200\">"
      "<rect width=\"300\" height=\"200\" fill=\"red\"/></svg>");
  struct Case {
    std::string id;
    json fields;
    std::string kind;
    std::vector<double> frameTimes;
    bool thumbnail;
  };
  // A photo's frame carries the time -1 and a video's the time 0; an "other" file gets a thumbnail
  // but neither a frame nor an index row. This route takes an unknown kind such as "Video" for a
  // photo, whereas the listing takes one for "other". A picture that is bad base64, no image, an
  // SVG or no text is dropped, and the item is still imported.
  const std::vector<Case> cases = {
      {"none", json::object(), "photo", {}, false},
      {"capital", {{"kind", "Video"}, {"jpeg", picture}}, "photo", {-1}, true},
      {"video", {{"kind", "video"}, {"jpeg", picture}}, "video", {0}, true},
      {"other", {{"kind", "other"}, {"jpeg", picture}}, "other", {}, true},
      {"star", {{"jpeg", picture.substr(0, 400) + "*" + picture.substr(401)}}, "photo", {}, false},
      {"text", {{"jpeg", base64("not a picture at all")}}, "photo", {}, false},
      {"svg", {{"jpeg", svg}}, "photo", {}, false},
      {"number", {{"jpeg", 5}, {"kind", 3}}, "photo", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const int64_t version = state.version;
    Answer imported = thumb(c.id, "/" + c.id + ".jpg", c.fields);
    EXPECT_EQ(imported.status, 200);
    EXPECT_EQ(imported.body.dump(), R"({"ok":true})");
    // Each import raises the version by one, with or without a usable picture.
    EXPECT_EQ(state.version, version + 1);
    const int64_t id = idOf(c.id);
    ASSERT_GT(id, 0);
    EXPECT_EQ(rows().at(c.id).kind, c.kind);
    std::vector<double> times;
    for (const auto& frame : catalog().items().frames(id)) times.push_back(frame.ts);
    EXPECT_EQ(times, c.frameTimes);
    EXPECT_EQ(indexed().count(id), c.frameTimes.empty() ? 0u : 1u);
    EXPECT_EQ(hasThumbnail(id), c.thumbnail);
  }
  // The longer side is brought to 512 and the proportions are kept: 2000 x 1500 times 0.256 gives
  // 512 x 384.
  auto written = imageSize(engine().indexer().thumbnailPath(idOf("capital")));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->width, 512);
  EXPECT_EQ(written->height, 384);

  // The file's facts as sent.
  ASSERT_EQ(thumb("facts", "/Bali/facts.jpg",
                  {{"mtime", 1'700'000'000.5}, {"size", 12.7}, {"duration", 3.5}, {"lat", -8.65}, {"lon", 115.2}})
                .body["ok"],
            true);
  const Catalog::Item item = catalog().items().items({idOf("facts")}, false).at(0);
  EXPECT_EQ(item.relativePath, "/Bali/facts.jpg");
  EXPECT_EQ(item.name, "facts.jpg");
  EXPECT_EQ(item.mtime, 1'700'000'000.5);
  EXPECT_EQ(item.size, 12);
  EXPECT_EQ(item.duration, 3.5);
  EXPECT_EQ(column("gps", item.id), "-8.65000,115.20000");
}

TEST_F(RemoteRoutes, APictureThatKillsItsReaderIsRefusedAndImportsNothing) {
  begin();
  const int64_t version = state.version;
  // The test hooks switched on at the top of the file make the reader crash on this text. That is
  // handled unlike a picture that merely cannot be decoded: the request is refused with 400 and
  // the item is not imported.
  Answer bad = thumb("bad", "/bad.jpg", {{"jpeg", base64("quorvin-reader-test:crash\n")}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.dump(), R"({"error":"Gambar tidak bisa dibaca: pembacanya terhenti."})");
  EXPECT_EQ(idOf("bad"), -1);
  EXPECT_EQ(state.version, version);
  // The next picture is read by a new reader.
  EXPECT_EQ(thumb("good", "/good.jpg", {{"jpeg", jpeg(64, 48)}}).body.dump(), R"({"ok":true})");
  EXPECT_TRUE(hasThumbnail(idOf("good")));
}

TEST_F(RemoteRoutes, SizesThatCannotBeStoredImportNothing) {
  begin();
  struct Case {
    json size;
    bool ok;
  };
  // The limits are those of a signed 64-bit integer. 2^63 is one too many, and 9.3e18 lies just
  // above it, while both ends of the range are accepted. The smallest value is written as a
  // subtraction because C++ has no negative literals and 9223372036854775808 alone does not fit
  // the signed type.
  const std::vector<Case> cases = {
      {1e300, false},
      {-1e300, false},
      {9223372036854775808u, false},
      {18446744073709551615u, false},
      {9.3e18, false},
      {9223372036854775807, true},
      {-9223372036854775807 - 1, true},
      {-3.9, true},
      {"large", true},  // not a number: 0
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size.dump());
    const std::string id = "s" + std::to_string(++n);
    const int64_t version = state.version;
    Answer answer = thumb(id, "/" + id + ".jpg", {{"size", c.size}});
    // A size that cannot be stored is no malformed request: the status stays 200 and "ok" turns
    // false, with no row added and the version untouched.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.dump(), json({{"ok", c.ok}}).dump());
    EXPECT_EQ(rows().count(id), c.ok ? 1u : 0u);
    EXPECT_EQ(state.version, c.ok ? version + 1 : version);
  }
  // The ids count the cases from 1, so "s6" is the largest value and "s7" the smallest. Fractions
  // are cut towards zero, so -3.9 becomes -3, and a size that is not a number becomes 0.
  EXPECT_EQ(rows().at("s6").size, INT64_MAX);
  EXPECT_EQ(rows().at("s7").size, INT64_MIN);
  EXPECT_EQ(rows().at("s8").size, -3);
  EXPECT_EQ(rows().at("s9").size, 0);
}

TEST_F(RemoteRoutes, EndRemovesWhatTheSyncDidNotSee) {
  begin();
  const std::string picture = jpeg(320, 240);
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_EQ(thumb(key, std::string("/") + key + ".jpg", {{"jpeg", picture}}).body["ok"], true);
  }
  const int64_t a = idOf("a"), b = idOf("b"), c = idOf("c");
  ASSERT_EQ(indexed(), (std::set<int64_t>{a, b, c}));
  // Setting the time back to 0 makes the renewal visible; otherwise the value written by begin
  // could pass for one written by the end.
  A::run(catalog(), "UPDATE volumes SET last_seen=0 WHERE uuid=?", {kSource});

  int64_t version = state.version;
  // An id the catalog does not hold is ignored. The version rises even though nothing is removed.
  Answer all = post("/remote/end", {{"source", kSource}, {"ids", {"a", "b", "c", "gone-before"}}, {"name", "Baru"}});
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body.dump(), R"({"ok":true,"removed":0})");
  EXPECT_EQ(state.version, version + 1);
  const auto volumes = catalog().trash().volumes();
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_NEAR(volumes[0].lastSeen, test::now(), 60) << "renewed";
  EXPECT_EQ(engine().volumes().volumes().at(0).name, "Baru");

  version = state.version;
  // "c" is missing from the ids, so its item, index row and thumbnail go together. The call sends
  // no name either, and that replaces "Baru" with the default name instead of keeping it.
  Answer one = post("/remote/end", {{"source", kSource}, {"ids", {"a", "b"}}});
  EXPECT_EQ(one.body.dump(), R"({"ok":true,"removed":1})");
  EXPECT_EQ(state.version, version + 1);
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_TRUE(catalog().items().items({c}, true).empty());
  EXPECT_EQ(indexed(), (std::set<int64_t>{a, b}));
  EXPECT_FALSE(hasThumbnail(c));
  EXPECT_TRUE(hasThumbnail(a) && hasThumbnail(b));
  EXPECT_EQ(engine().volumes().volumes().at(0).name, "me@example.com") << "no name: the source without its prefix";
}

TEST_F(RemoteRoutes, AFileChangedAndMovedInOneSyncLeavesOneItem) {
  begin();
  ASSERT_EQ(thumb("a", "/old.jpg", {{"jpeg", jpeg(320, 240)}}).body["ok"], true);
  const int64_t before = idOf("a");
  ASSERT_TRUE(hasThumbnail(before));

  const json changed = {{"id", "a"}, {"path", "/moved/new.jpg"}, {"mtime", 2000}, {"size", 20}, {"kind", "photo"}};
  // The file has both moved and changed. The change wins: it is asked for again rather than just
  // given its new path.
  EXPECT_EQ(post("/remote/files", {{"source", kSource}, {"files", {changed}}}).body["need"], json({"a"}));
  ASSERT_EQ(thumb("a", "/moved/new.jpg", {{"jpeg", jpeg(330, 240)}, {"mtime", 2000}, {"size", 20}}).body["ok"], true);
  const int64_t after = idOf("a");
  // The pushed picture replaces the item, so the id is a new one, unlike after a plain move. The
  // counts below show that the old row, its index entry and its thumbnail went with it.
  EXPECT_NE(after, before);
  EXPECT_EQ(A::count(catalog(), "SELECT COUNT(*) FROM items WHERE volume_uuid=?", {kSource}), 1);
  EXPECT_EQ(rows().at("a").path, "/moved/new.jpg");
  EXPECT_EQ(indexed(), (std::set<int64_t>{after}));
  EXPECT_FALSE(hasThumbnail(before));

  // The next sync finds the file unchanged, and the end removes nothing.
  EXPECT_EQ(post("/remote/files", {{"source", kSource}, {"files", {changed}}}).body["need"], json::array());
  EXPECT_EQ(post("/remote/end", {{"source", kSource}, {"ids", {"a"}}}).body.dump(), R"({"ok":true,"removed":0})");
  EXPECT_EQ(A::count(catalog(), "SELECT COUNT(*) FROM items WHERE volume_uuid=?", {kSource}), 1);
}

TEST_F(RemoteRoutes, EndRemovesTheOlderItemsOfAFileImportedTwice) {
  // A catalog written before imports replaced their older rows: two items per key.
  const std::vector<int64_t> first = addRemoteRows(kSource, 3);
  std::vector<test::ItemFields> again;
  for (int i = 0; i < 2; ++i) {
    again.push_back({.volume = kSource,
                     .path = "/moved" + std::to_string(i) + ".jpg",
                     .mtime = 2000,
                     .size = 20,
                     .remote = keys(i, i + 1).at(0),
                     .chash = std::string(Catalog::kHashMarkers.none)});
  }
  test::addItemRows(catalog(), again);
  giveRowsAndThumbnails(first);
  EXPECT_EQ(rows().at("k0000").path, "/moved0.jpg") << "the newest item of a key is the file's";

  // The list names all three keys, so no file counts as gone. The two removals are the older items
  // of k0000 and k0001: five items become three, and k0002 keeps its only one.
  Answer end = post("/remote/end", {{"source", kSource}, {"ids", keys(0, 3)}});
  EXPECT_EQ(end.body.dump(), R"({"ok":true,"removed":2})");
  EXPECT_TRUE(catalog().items().items({first[0], first[1]}, true).empty());
  EXPECT_EQ(catalog().items().items({first[2]}, true).size(), 1u);
  EXPECT_EQ(indexed(), (std::set<int64_t>{first[2]}));
  EXPECT_FALSE(hasThumbnail(first[0]) || hasThumbnail(first[1]));
  EXPECT_EQ(A::count(catalog(), "SELECT COUNT(*) FROM items WHERE volume_uuid=?", {kSource}), 3);
}

TEST_F(RemoteRoutes, EndKeepsEverythingWhenTheListLooksCutShort) {
  struct Case {
    int held;
    int seen;
    int removed;
    std::optional<int> kept;
  };
  // The cases mark the border. An empty list never clears a volume that holds items. Of 401 items,
  // 201 unseen are more than half and stay; of 402, the same 201 are exactly half and go. Of 300,
  // 200 unseen are well over half and still go, so a large share alone does not stop the removal.
  const std::vector<Case> cases = {
      {3, 0, 0, 3},
      {500, 2, 0, 498},
      {401, 200, 0, 201},
      {402, 201, 201, std::nullopt},
      {300, 100, 200, std::nullopt},
      {0, 0, 0, std::nullopt},
      {3, 3, 0, std::nullopt},
      {3, 1, 2, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A source of its own for each case keeps the counts apart. The index is shared, so it is
    // checked id by id further down, not by its size.
    const std::string source = "gdrive:case" + std::to_string(++n);
    SCOPED_TRACE(source);
    const std::vector<int64_t> ids = addRemoteRows(source, c.held);
    giveRowsAndThumbnails(ids);
    test::StderrCapture err;
    // The seen files are the last ones: for 500 held and 2 seen the list is k0498 and k0499. With
    // none seen the range is empty and so is the list.
    Answer answer = post("/remote/end", {{"source", source}, {"ids", keys(c.held - c.seen, c.held)}});
    const std::string logged = err.finish();
    EXPECT_EQ(answer.status, 200);
    json expected = {{"ok", true}, {"removed", c.removed}};
    // "kept" appears in the answer just when the removal was held back, and it counts the items
    // that would have gone. The status is 200 either way.
    if (c.kept) expected["kept"] = *c.kept;
    EXPECT_EQ(answer.body.dump(), expected.dump());
    EXPECT_EQ(static_cast<int>(rows(source).size()), c.held - c.removed);
    const std::string line = "[agent] drive " + source + ": ";
    const size_t at = logged.find(line);
    if (c.kept) {
      EXPECT_NE(at, std::string::npos) << logged;
      // Searching on from one character past the first match finds a second line, if there is one.
      EXPECT_EQ(logged.find(line, at + 1), std::string::npos) << "one line: " << logged;
      std::set<int64_t> stillIndexed = indexed();
      for (int64_t id : ids) ASSERT_TRUE(stillIndexed.count(id) == 1 && hasThumbnail(id)) << id;
    } else {
      EXPECT_EQ(at, std::string::npos) << logged;
    }
  }
}

TEST_F(RemoteRoutes, AFailedDeletionDropsIndexRowsAndThumbnailsOfTheDeletedOnly) {
  // 600 stale of 1,200: the second chunk of 500 fails as a whole.
  const std::vector<int64_t> ids = addRemoteRows(kSource, 1200);
  giveRowsAndThumbnails(ids);
  const std::vector<int64_t> stale(ids.begin(), ids.begin() + 600);
  // The trigger refuses one single row, number 550 of the stale ones. It lies in the second chunk,
  // which covers 500 to 599, so the other 99 rows there must survive along with it.
  test::addRefusingTrigger(catalog(), "refuse", "DELETE", "items", "old.id = " + std::to_string(stale[550]));

  // The 600 unseen items are exactly half of the 1,200, so the check for a list cut short lets the
  // removal go ahead.
  Answer answer = post("/remote/end", {{"source", kSource}, {"ids", keys(600, 1200)}});
  EXPECT_EQ(answer.status, 200);
  // The answer counts what was really deleted, 500 and not the 600 that were stale, and the
  // failure does not change the status. That leaves 1,200 - 500 = 700 items.
  EXPECT_EQ(answer.body.dump(), R"({"ok":true,"removed":500})");
  const auto left = rows();
  EXPECT_EQ(left.size(), 700u);
  const std::set<int64_t> stillIndexed = indexed();
  EXPECT_EQ(stillIndexed.size(), 700u);
  for (size_t i = 0; i < ids.size(); ++i) {
    const bool kept = i >= 500;
    ASSERT_EQ(stillIndexed.count(ids[i]) == 1, kept) << i;
    ASSERT_EQ(hasThumbnail(ids[i]), kept) << i;
  }
  // The two keys on either side of the chunk border: number 499 is the last one deleted, number
  // 500 the first one kept.
  EXPECT_EQ(left.count("k0499"), 0u);
  EXPECT_EQ(left.count("k0500"), 1u);
}

TEST_F(RemoteRoutes, RemoteItemsInSearchCarryTheirDriveLink) {
  begin("Drive Saya");
  // The search word is part of the file's name, and this is the catalog's only item, so the first
  // result has to be it.
  ASSERT_EQ(thumb("file123", "/Liburan/pantai.jpg", {{"jpeg", jpeg(320, 240)}}).body["ok"], true);
  Request request;
  request.method = "GET";
  request.path = "/search";
  request.query = {{"q", "pantai"}};
  Answer found = answerOf(test::routeOnLoop(state, request));
  ASSERT_EQ(found.status, 200);
  ASSERT_FALSE(found.body["results"].empty()) << found.body.dump();
  const json& hit = found.body["results"][0];
  EXPECT_EQ(hit["i"], idOf("file123"));
  EXPECT_EQ(hit["name"], "pantai.jpg");
  EXPECT_EQ(hit["remote"], "file123");
  EXPECT_EQ(hit["account"], "Drive Saya");
  const std::string link = hit["webLink"];
  // Just the last 20 characters are compared, the part built from the file's id, so the test does
  // not depend on how the link begins.
  EXPECT_EQ(link.substr(link.size() - std::string("/file/d/file123/view").size()), "/file/d/file123/view");
}

TEST_F(RemoteRoutes, ASyncOverHTTPLeavesCatalogIndexAndThumbnailsAgreeing) {
  // Port 0 lets the system pick a free one, which the calls read back from the server. The server
  // is a local of the test, so it is gone before the fixture's state that its handler uses.
  HTTPServer server(0, mainLoopHandler(state));
  auto call = [&](const std::string& path, const json& body) {
    HTTPResponse response = httpPost(server.port(), path, "application/json", body.dump(), 120s);
    EXPECT_EQ(response.status, 200) << path << " " << response.body;
    // Parsing without exceptions turns an unreadable body into a discarded value, which then fails
    // the comparison in the caller.
    return json::parse(response.body, nullptr, false);
  };
  const json files = json::array({
      {{"id", "p1"}, {"path", "/Foto/p1.jpg"}, {"mtime", 1000}, {"size", 11}, {"kind", "photo"}},
      {{"id", "p2"}, {"path", "/Foto/p2.jpg"}, {"mtime", 2000}, {"size", 22}, {"kind", "photo"}},
      {{"id", "v1"}, {"path", "/Video/v1.mp4"}, {"mtime", 3000}, {"size", 33}, {"kind", "video"}},
      {{"id", "d1"}, {"path", "/Dok/d1.pdf"}, {"mtime", 4000}, {"size", 44}, {"kind", "other"}},
  });
  EXPECT_EQ(call("/remote/begin", {{"source", kSource}}).dump(), R"({"ok":true})");
  EXPECT_EQ(call("/remote/files", {{"source", kSource}, {"files", files}})["need"], json::array({"p1", "p2", "v1"}));

  // The pictures arrive at once.
  const std::string picture = jpeg(640, 480);
  std::vector<std::future<json>> pushed;
  // The first three entries are the ones in "need"; d1 was imported by the listing itself. An
  // entry can be reused as the body of the push because both routes use the same field names.
  for (size_t i = 0; i < 3; ++i) {
    json body = files[i];
    body["source"] = kSource;
    body["jpeg"] = picture;
    // The body is copied into the task, since the loop's variable ends with each round; call
    // outlives the tasks and is taken by reference.
    pushed.push_back(std::async(std::launch::async, [&call, body] { return call("/remote/thumb", body); }));
  }
  for (auto& answer : pushed) {
    ASSERT_TRUE(test::arrives(answer, 180s));
    EXPECT_EQ(answer.get().dump(), R"({"ok":true})");
  }
  // The id has to be read now: once the end has removed v1, there is no row left to find it by.
  const int64_t v1 = idOf("v1");
  EXPECT_EQ(call("/remote/end", {{"source", kSource}, {"ids", {"p1", "p2", "d1"}}}).dump(),
            R"({"ok":true,"removed":1})");

  const auto left = rows();
  std::vector<std::string> keptKeys;
  for (const auto& entry : left) keptKeys.push_back(entry.first);
  EXPECT_EQ(keptKeys, (std::vector<std::string>{"d1", "p1", "p2"}));
  const int64_t p1 = idOf("p1"), p2 = idOf("p2");
  // d1 is an "other" file pushed without a picture, so it is in the catalog but has neither an
  // index row nor a thumbnail. Thumbnail files are named after the item's id.
  EXPECT_EQ(indexed(), (std::set<int64_t>{p1, p2}));
  EXPECT_EQ(thumbnailFiles(), (std::set<std::string>{std::to_string(p1) + ".jpg", std::to_string(p2) + ".jpg"}));
  EXPECT_TRUE(catalog().items().items({v1}, true).empty());
  EXPECT_EQ(state.version, 5) << "files, three thumbs and the end";

  // The same listing again changes nothing.
  EXPECT_EQ(call("/remote/files", {{"source", kSource}, {"files", {files[0], files[1], files[3]}}})["need"],
            json::array());
  EXPECT_EQ(rows(), left);
}

// A bulk import keeps to its own queue: while every import thread is busy (as
// with four syncs of 30,000 files each), pictures and media are answered, and
// further imports wait their turn.
TEST_F(RemoteRoutes, PictureRoutesAnswerWhileABulkImportRuns) {
  begin();
  const fs::path mount = dir / "mnt";
  fs::create_directories(mount);
  test::mustRun({test::kConvert, "-size", "400x300", "gradient:white-black", (mount / "p.jpg").string()});
  catalog().trash().upsertVolume("m", "Media", mount.string());
  // The engine's list of volumes is set by hand, so that the media route finds "m" mounted at the
  // temporary folder.
  EngineTestAccess::setVolumeCache(engine(), {{"m", "Media", mount.string(), 0, 1}});
  const int64_t photo =
      catalog().items().upsertItem({"m", "/p.jpg", Catalog::Kind::photo, 1'700'000'000, 10, {}, "", "", 0, "", ""});
  // Plain text stands in for the picture, so the bytes of the answer show that the thumbnail route
  // returned this very file.
  test::writeFile(engine().indexer().thumbnailPath(photo), "thumbnail");

  // The import threads held until released; released however the test ends.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  bool open = false;
  auto release = [&] {
    // A promise can be set just once and throws the second time. The exchange makes release
    // harmless to repeat, which happens in a normal run: once by hand and once by the destructor
    // below.
    if (!std::exchange(open, true)) gate.set_value();
  };
  // Declared after the gate and the flag, this object is destroyed before them, so its destructor
  // can still use both when an assertion leaves the test early.
  struct Releases {
    std::function<void()> release;
    ~Releases() { release(); }
  } releases{release};
  std::atomic<int> busy{0};
  const int threads = state.importWork->maxThreads();
  for (int i = 0; i < threads; ++i) {
    state.importWork->post([&busy, opened] {
      ++busy;
      opened.wait();
    });
  }
  // The sync may be sent only after the last thread is known to be held; before that a free one
  // could take it, and the check for its timeout would fail by chance.
  ASSERT_TRUE(test::waitUntil([&] { return busy.load() == threads; }));
  const json listing = {{"source", kSource},
                        {"files", {{{"id", "d1"}, {"path", "/d1.pdf"}, {"mtime", 1}, {"size", 1}, {"kind", "other"}}}}};
  std::future<Response> sync = test::routeOnLoop(state, test::postRequest("/remote/files", listing.dump()));

  const std::map<std::string, std::string> query{{"i", std::to_string(photo)}};
  std::future<Response> thumb = test::routeOnLoop(state, test::getRequest("/thumb", query));
  std::future<Response> media = test::routeOnLoop(state, test::getRequest("/media", query));
  ASSERT_TRUE(test::arrives(thumb, 60s));
  ASSERT_TRUE(test::arrives(media, 60s));
  // The answers are kept in named variables because the pointers taken below point into them.
  const Response thumbAnswer = thumb.get(), mediaAnswer = media.get();
  const auto* thumbData = std::get_if<Response::Data>(&thumbAnswer.value());
  ASSERT_NE(thumbData, nullptr);
  EXPECT_EQ(thumbData->bytes, "thumbnail");
  const auto* mediaData = std::get_if<Response::Data>(&mediaAnswer.value());
  ASSERT_NE(mediaData, nullptr);
  EXPECT_EQ(mediaData->type, "image/jpeg");
  // A wait of zero seconds just asks whether the answer is there. It is asked after both pictures
  // have been answered, which shows that they overtook the sync sent before them.
  EXPECT_EQ(sync.wait_for(0s), std::future_status::timeout) << "the sync waits for an import thread";

  release();
  EXPECT_EQ(answerOf(std::move(sync)).body, json::parse(R"({"ok":true,"need":[]})"));
  EXPECT_EQ(rows().count("d1"), 1u);
}

}  // namespace
}  // namespace quorvin
