// The status, settings, control, volume, indexing and trash routes, called
// through the router on a main loop of their own, over a real engine built
// from the generated models and real files in a temporary home folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "catalog/ItemStore.h"
#include "catalog/ReportStore.h"
#include "http/Routes.h"
#include "indexer/VolumeInfo.h"
#include "search/EngineVolumes.h"
#include "support/EngineFixture.h"
#include "support/IndexerFixture.h"
#include "support/LoopThread.h"
#include "support/RouteCalls.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

using Answer = test::RouteAnswer;
using test::keysOf;

// An agent's state around a real engine, with its home folder, data folder
// and a main loop on a thread of its own.
class Control : public ::testing::Test {
 protected:
  // The order matters: makeEngine reads the catalog path from the state, so setUpAgentState comes
  // first. Creating "Photos" creates the home folder above it too. The settings and last-folder
  // files are only named here, and tests rely on their absence until a route writes them.
  Control() {
    fs::create_directories(photos);
    state.home = home;
    test::setUpAgentState(state, data / "catalog.sqlite", data);
    state.lastFolderFile = data / "last_folder.txt";
    state.settingsFile = data / "settings.json";
    state.feedbackFile = data / "feedback.jsonl";
    state.engine = test::makeEngine(state.catalogPath);
  }
  // Waits for the indexer before the members are destroyed, so that a scan a test started does not
  // run on while the engine, the loop and the folder are taken down.
  ~Control() override { idle(); }

  // Runs the request through the router on the main loop and waits for its answer.
  Answer ask(const std::string& method, const std::string& path, const std::string& body = "",
             std::map<std::string, std::string> query = {}) {
    Request request;
    request.method = method;
    request.path = path;
    request.body = body;
    request.query = std::move(query);
    // get() blocks until the main loop has answered, so this must be called from the test's
    // thread: on the loop it would wait for itself. An answer that is not JSON comes back as a
    // default Answer.
    return test::jsonAnswer(test::routeOnLoop(state, request).get()).value_or(Answer{});
  }
  Answer post(const std::string& path, const json& body) { return ask("POST", path, body.dump()); }

  Indexer& indexer() { return state.engine->indexer(); }
  Catalog& catalog() { return state.engine->catalog(); }
  void idle() { test::waitIdle(indexer()); }

  // POST "/index" of the folder, then waits for its scan; the volume list
  // follows as the agent's catalog-change callback would have it.
  void indexFolder(const fs::path& folder) {
    // A failed ASSERT in a helper leaves the helper only; the test that called it goes on and
    // fails again at its own checks.
    ASSERT_EQ(post("/index", {{"folder", folder.string()}}).status, 200);
    idle();
    state.engine->volumes().refreshVolumes();
  }
  // The live photos and videos.
  std::vector<Catalog::Item> liveItems() {
    // The limit of 1000 is far above what a test here writes, so nothing is cut off.
    return catalog().reports().newestItems(std::nullopt, 1000, std::nullopt, std::nullopt, Catalog::Order::name);
  }
  std::vector<std::string> liveNames() {
    std::vector<std::string> names;
    for (const auto& item : liveItems()) names.push_back(item.name);
    // Sorted again by plain string order, so that the expected lists do not depend on how the
    // catalog orders names.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Names are taken to be unique within a test: the first match wins, and -1 means no live item
  // has the name. An id needed after its item has gone must be fetched beforehand.
  int64_t idOf(const std::string& name) {
    for (const auto& item : liveItems()) {
      if (item.name == name) return item.id;
    }
    return -1;
  }
  json settingsFile() { return json::parse(test::readFile(state.settingsFile)); }

  // The declaration order carries the lifetimes: the paths below are built from `dir`, and `state`
  // refers to the loop of `main`. Destruction runs backwards, so the state and its engine go
  // first, then the loop thread, and the temporary folder last.
  test::TempDir dir;
  const fs::path home = VolumeInfo::resolvedPath(dir / "home");
  const fs::path photos = home / "Photos";
  const fs::path data = dir / "data";
  test::LoopThread main;
  AgentState state{main.loop};
};

TEST(FolderParameter, ResolvesAgainstTheHomeFolder) {
  const fs::path home = "/home/u";
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  // Spaces and quotes come off in layers, so `"'~/Pictures/'"` loses both pairs. A tilde stands
  // for the home folder when alone or before a slash; in "~other/x" it is part of a name. The
  // length given with "/a\0b" is needed because the string would otherwise end at the NUL.
  for (const Case& c : std::vector<Case>{
           {"  '~/Pictures'  ", "/home/u/Pictures"},
           {"\"'~/Pictures/'\"", "/home/u/Pictures"},
           {"~", "/home/u"},
           {"~/", "/home/u"},
           {"Pictures", "/home/u/Pictures"},
           {"Pictures/2021/", "/home/u/Pictures/2021"},
           {"", "/home/u"},
           {"  ", "/home/u"},
           {"/media/u/CAM/DCIM", "/media/u/CAM/DCIM"},
           {"'/media/u/My Disk'", "/media/u/My Disk"},
           {"\t/x", "/home/u/\t/x"},  // only spaces and quotes are taken off
           {"~other/x", "/home/u/~other/x"},
           {std::string("/a\0b", 4), std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolvedFolder(c.text, home), c.path);
  }
  EXPECT_EQ(resolvedFolder("Pictures", "relative/home"), std::nullopt) << "never a relative folder";
  // Joining to a home folder of "/" must not double the slash.
  EXPECT_EQ(resolvedFolder("~/x", "/"), "/x");
}

TEST(FolderParameter, ExclusionsHaveOneStandardForm) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  // The form is worked out from the text alone, as none of these folders has to exist:
  // "/a/./b/../c" drops "." and folds "b/.." away to give "/a/c". Whatever reduces to the root is
  // refused, "/a/.." included, since excluding it would cover every file.
  for (const Case& c : std::vector<Case>{
           {"/a/b", "/a/b"},
           {"/a/b/", "/a/b"},
           {"/a//b///", "/a/b"},
           {"/a/./b/../c", "/a/c"},
           {"/", std::nullopt},
           {"//", std::nullopt},
           {"/a/..", std::nullopt},
           {"", std::nullopt},
           {"a/b", std::nullopt},
           {std::string("/a\0b", 4), std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(standardExcludedPath(c.text), c.path);
  }
}

TEST_F(Control, StatusReportsProgressSwitchesAndVolumesInOrder) {
  // The JSON type keeps its keys in the order they were added, so this list checks the order of
  // the answer as well as its content.
  const std::vector<std::string> keys = {"state",  "done",   "total",   "folder",   "ms_per_image",  "eta",
                                         "errors", "files",  "version", "llm",      "autoScanDisks", "faceScan",
                                         "faces",  "models", "speech",  "encoders", "volumes"};
  Answer fresh = ask("GET", "/status", "", {{"ignored", "1"}});
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(keysOf(fresh.body), keys);
  // Compared as text, which also fixes number formats and nested key order. "models" is copied
  // from the answer itself, because its values are not fixed by this test; only its keys and types
  // are checked below.
  EXPECT_EQ(fresh.body.dump(), json({{"state", "idle"},
                                     {"done", 0},
                                     {"total", 0},
                                     {"folder", ""},
                                     {"ms_per_image", 0},
                                     {"eta", nullptr},
                                     {"errors", 0},
                                     {"files", 0},
                                     {"version", 0},
                                     {"llm", false},
                                     {"autoScanDisks", false},
                                     {"faceScan", true},
                                     {"faces", false},
                                     {"models", fresh.body["models"]},
                                     {"speech", {{"on", false}, {"ready", false}, {"done", 0}, {"total", 0}}},
                                     {"encoders", json::array({"multilingual"})},
                                     {"volumes", json::array()}})
                                   .dump());
  EXPECT_EQ(keysOf(fresh.body["models"]), (std::vector<std::string>{"image", "text"}));
  EXPECT_TRUE(fresh.body["models"]["image"].is_boolean() && fresh.body["models"]["text"].is_boolean());
  EXPECT_EQ(ask("POST", "/status").status, 404);

  // A scan under way, as the indexer reports it.
  IndexerTestAccess::updateProgress(indexer(), [](Indexer::Progress& p) {
    p.scanning = true;
    p.done = 10;
    p.total = 110;
    p.msPerFile = 120.7;
    p.lastError = "a.jpg: unreadable";
  });
  state.version = 7;
  // The switch is changed on the loop's thread, the one on which the route reads it.
  test::onLoop(state.loop, [&] { state.autoScanDisks() = true; });
  Answer scanning = ask("GET", "/status");
  EXPECT_EQ(keysOf(scanning.body), keys);
  EXPECT_EQ(scanning.body["state"], "indexing");
  EXPECT_EQ(scanning.body["done"], 10);
  EXPECT_EQ(scanning.body["total"], 110);
  // The fraction is cut off, not rounded: 120.7 gives 120.
  EXPECT_EQ(scanning.body["ms_per_image"], 120);
  ASSERT_TRUE(scanning.body["eta"].is_number());
  // Seconds left, from the uncut time per file: 110 - 10 = 100 files at 120.7 ms make 12,070 ms,
  // or 12.07 s. The shortened 120 would give 12.0.
  EXPECT_NEAR(scanning.body["eta"].get<double>(), 12.07, 1e-9);
  // The count follows from the last error being set: 1 while there is one, and 0 further down once
  // it has been reset.
  EXPECT_EQ(scanning.body["errors"], 1);
  EXPECT_EQ(scanning.body["version"], 7);
  EXPECT_EQ(scanning.body["autoScanDisks"], true);

  // Over, with a folder remembered that no longer exists.
  IndexerTestAccess::updateProgress(indexer(), [](Indexer::Progress& p) {
    p.scanning = false;
    p.done = 110;
    p.lastError.reset();
  });
  test::onLoop(state.loop, [&] { state.scanFolder() = (dir / "gone").string(); });
  // The volumes are given in the opposite order to the one expected, so the answer has to sort
  // them by name. A volume without a mount path counts as offline but keeps its item count.
  EngineTestAccess::setVolumeCache(
      *state.engine, {{"u1", "Stick", std::string("/media/u/Stick"), 0, 3}, {"u2", "Archive", std::nullopt, 0, 5}});
  Answer after = ask("GET", "/status");
  EXPECT_EQ(after.body["state"], "ready");
  EXPECT_EQ(after.body["folder"], (dir / "gone").string());
  EXPECT_EQ(after.body["eta"], nullptr);
  EXPECT_EQ(after.body["errors"], 0);
  EXPECT_EQ(after.body["volumes"].dump(),
            R"([{"name":"Archive","online":false,"items":5},{"name":"Stick","online":true,"items":3}])");

  // Over, with files whose rows wait to be written again: not ready yet.
  IndexerTestAccess::updateProgress(indexer(), [](Indexer::Progress& p) { p.unwritten = 3; });
  EXPECT_EQ(ask("GET", "/status").body["state"], "indexing");
}

// "/status" answers its counts from what the catalog keeps; they move with
// an index and with a write through another connection, at once.
TEST_F(Control, StatusCountsFollowIndexingAndOtherConnections) {
  // The three numbers are the files, then the videos whose speech is done, then those that count
  // for speech at all.
  auto counts = [&] {
    const json status = ask("GET", "/status").body;
    return std::vector<int64_t>{status["files"].get<int64_t>(), status["speech"]["done"].get<int64_t>(),
                                status["speech"]["total"].get<int64_t>()};
  };
  // A connection opened and closed for each statement bypasses the engine, so the counts can
  // follow only if the change is noticed in the database itself.
  auto otherConnection = [&](const std::string& sql) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(catalog().path().c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  };
  EXPECT_EQ(counts(), (std::vector<int64_t>{0, 0, 0}));
  test::writePicture(photos / "a.jpg", "gradient:red-blue");
  test::writePicture(photos / "b.jpg", "gradient:green-yellow");
  indexFolder(photos);
  EXPECT_EQ(counts(), (std::vector<int64_t>{2, 0, 0}));
  EXPECT_EQ(counts(), (std::vector<int64_t>{2, 0, 0})) << "asked again";

  // Marking a row as gone takes it out of the file count without deleting it.
  otherConnection("UPDATE items SET gone_at=1 WHERE rel_path LIKE '%a.jpg'");
  EXPECT_EQ(counts(), (std::vector<int64_t>{1, 0, 0}));
  // Turned into a video with a speech text, b.jpg still counts as one file and now also as one of
  // one in speech, hence {1, 1, 1}.
  otherConnection("UPDATE items SET kind='video', duration=3, speech='halo' WHERE rel_path LIKE '%b.jpg'");
  EXPECT_EQ(counts(), (std::vector<int64_t>{1, 1, 1}));
  // Clearing the mark brings a.jpg back into the files, while the speech counts stay as they were.
  otherConnection("UPDATE items SET gone_at=NULL");
  EXPECT_EQ(counts(), (std::vector<int64_t>{2, 1, 1}));

  test::writePicture(photos / "c.jpg", "gradient:white-black");
  indexFolder(photos);
  EXPECT_EQ(counts()[0], 3);
}

TEST_F(Control, SettingsChangeOnlyTheBooleanKeysAPostHolds) {
  // "kept" is a key the route does not handle; it is there to show that writing the settings
  // carries foreign keys along.
  test::onLoop(state.loop, [&] { state.settings() = {{"kept", {1, 2}}}; });
  const std::string defaults =
      R"({"autoScanDisks":false,"faceScan":true,"faces":false,"indexAll":true,"speech":false,"speechReady":false})";
  // Nothing to change: nothing is written.
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"GET", R"({"faceScan": false})"}, {"POST", "not json"}, {"POST", "[true]"}, {"POST", ""}}) {
    // A GET with a body changes nothing either, and neither does a JSON array, which gives a body
    // without keys. The missing file shows that no write took place, not even one of the defaults.
    SCOPED_TRACE(method + " " + body);
    Answer answer = ask(method, "/settings", body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.dump(), defaults);
    EXPECT_FALSE(fs::exists(state.settingsFile));
  }

  // "no" is not a boolean, so indexAll keeps its value without the request being refused. The
  // number 1 does count as true, and is stored as `true` below.
  Answer changed = post("/settings", {{"faceScan", false}, {"speech", true}, {"indexAll", "no"}, {"autoScanDisks", 1}});
  EXPECT_EQ(
      changed.body.dump(),
      R"({"autoScanDisks":true,"faceScan":false,"faces":false,"indexAll":true,"speech":true,"speechReady":false})");
  EXPECT_TRUE(test::onLoop(state.loop, [&] { return state.autoScanDisks(); }));
  EXPECT_FALSE(indexer().faceScanEnabled());
  EXPECT_TRUE(indexer().indexAllFiles());
  EXPECT_TRUE(indexer().speechEnabled());
  // The file gains the keys that were changed, not the defaults: indexAll is missing because its
  // value was ignored. The new keys follow the route's own order, not that of the post, where
  // autoScanDisks came last.
  EXPECT_EQ(settingsFile().dump(), R"({"kept":[1,2],"autoScanDisks":true,"faceScan":false,"speech":true})");

  post("/settings", {{"speech", false}, {"indexAll", false}});
  EXPECT_FALSE(indexer().speechEnabled());
  EXPECT_FALSE(indexer().indexAllFiles());
  // A key already in the file changes in its place, and a new one is added at the end.
  EXPECT_EQ(settingsFile().dump(),
            R"({"kept":[1,2],"autoScanDisks":true,"faceScan":false,"speech":false,"indexAll":false})");
  EXPECT_EQ(ask("GET", "/settings").body["indexAll"], false);
}

TEST_F(Control, IndexRescanAndCancel) {
  // With no folder remembered a rescan has nothing to start, which it reports as "ok": false
  // rather than as an error status.
  EXPECT_EQ(ask("GET", "/rescan").body.dump(), R"({"ok":false})");
  EXPECT_FALSE(fs::exists(state.lastFolderFile)) << "nothing started";

  test::writePicture(photos / "a.jpg", "gradient:red-blue");
  test::writePicture(photos / "b.jpg", "gradient:green-yellow");
  test::writePicture(home / "other.jpg", "xc:red");
  // Relative to the home folder.
  EXPECT_EQ(post("/index", {{"folder", " 'Photos' "}}).body.dump(), R"({"ok":true})");
  // What is remembered is the resolved absolute path, not the text sent; the file holds exactly
  // the same text, with no line end.
  EXPECT_EQ(test::onLoop(state.loop, [&] { return state.scanFolder(); }), photos.string());
  EXPECT_EQ(test::readFile(state.lastFolderFile), photos.string());
  idle();
  EXPECT_EQ(liveNames(), (std::vector<std::string>{"a.jpg", "b.jpg"}));

  EXPECT_EQ(ask("GET", "/cancel").body.dump(), R"({"ok":true})") << "also with no scan running";
  test::writePicture(photos / "c.jpg", "gradient:white-black");
  EXPECT_EQ(ask("GET", "/rescan").body.dump(), R"({"ok":true})");
  idle();
  EXPECT_EQ(liveNames(), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}))
      << "a cancel asked while idle is not kept";

  struct Case {
    std::string body;
    std::string error;
  };
  // A body without a usable folder text gives the short "folder?". A text that resolves but names
  // no folder gets the longer message with the resolved path, so "no/such" appears below the home
  // folder. An existing file counts as not found.
  for (const Case& c : std::vector<Case>{
           {"not json", "folder?"},
           {R"({"folder": 3})", "folder?"},
           {R"({"folder": "/a\u0000b"})", "folder?"},
           {R"({"folder": "no/such"})", "folder tidak ditemukan: " + (home / "no/such").string()},
           {json({{"folder", (home / "other.jpg").string()}}).dump(),
            "folder tidak ditemukan: " + (home / "other.jpg").string()},
       }) {
    SCOPED_TRACE(c.body);
    Answer answer = ask("POST", "/index", c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body.dump(), json({{"error", c.error}}).dump());
  }
  // None of the refused posts may replace the folder that a later rescan would use.
  EXPECT_EQ(test::onLoop(state.loop, [&] { return state.scanFolder(); }), photos.string());
}

TEST_F(Control, PreviewCountsWhatIndexingWouldTake) {
  test::writePicture(photos / "a.jpg", "gradient:red-blue");
  test::writePicture(photos / "sub" / "b.png", "gradient:green-yellow");
  test::runFFmpeg({"-f", "lavfi", "-i", "testsrc=s=64x48:r=5:d=1", "-pix_fmt", "yuv420p", (photos / "c.mp4").string()});
  test::writeFile(photos / "notes.txt", "not a picture");

  auto preview = [&](std::map<std::string, std::string> query) { return ask("GET", "/index/preview", "", query); };
  Answer before = preview({{"folder", "  '~/Photos'  "}});
  EXPECT_EQ(before.status, 200);
  // The picture in "sub" is counted, so the preview goes into subfolders; notes.txt appears in
  // none of the counts. Nothing is indexed yet, so all 2 + 1 files are still to scan.
  EXPECT_EQ(before.body.dump(), R"({"photos":2,"videos":1,"toScan":3,"name":"Photos"})");
  // The counts are the same because "Photos" is all that the home folder holds; only the name
  // differs.
  EXPECT_EQ(preview({}).body.dump(), R"({"photos":2,"videos":1,"toScan":3,"name":"home"})") << "the home folder";
  EXPECT_TRUE(liveNames().empty()) << "a preview changes nothing";

  // Scanned without a watcher, so that nothing takes the changes below in meanwhile.
  indexer().scan(photos);
  idle();
  // The totals still count files on disk, while toScan drops to 0 because the catalog already has
  // the three unchanged.
  EXPECT_EQ(preview({{"folder", "Photos"}}).body.dump(), R"({"photos":2,"videos":1,"toScan":0,"name":"Photos"})");
  // The new content has other dimensions, so this is a changed file under a known name. Together
  // with the new d.jpg it makes toScan 2, while the photos rise from 2 to 3.
  test::writePicture(photos / "a.jpg", "gradient:white-black", "80x40");
  test::writePicture(photos / "d.jpg", "xc:red");
  EXPECT_EQ(preview({{"folder", photos.string()}}).body.dump(),
            R"({"photos":3,"videos":1,"toScan":2,"name":"Photos"})");

  Answer file = preview({{"folder", (photos / "d.jpg").string()}});
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.body.dump(), json({{"error", "folder tidak ditemukan: " + (photos / "d.jpg").string()}}).dump());
  EXPECT_EQ(preview({{"folder", std::string("/a\0b", 4)}}).body.dump(), R"({"error":"folder?"})");
}

TEST_F(Control, VolumesListsTheKnownDisksAndEjectRefusesAllButTheUsersOwn) {
  test::writePicture(photos / "a.jpg", "gradient:red-blue");
  test::writePicture(photos / "b.jpg", "gradient:green-yellow");
  // The file times decide the years in the answer below, so they must be set before the folder is
  // indexed. Mid-June keeps each date well clear of a change of year.
  test::setMtime(photos / "a.jpg", test::localTime(2021, 6, 15));
  test::setMtime(photos / "b.jpg", test::localTime(2023, 6, 15));
  indexFolder(photos);
  const VolumeInfo volume = *VolumeInfo::forPath(photos);

  Answer listed = ask("GET", "/volumes");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(keysOf(listed.body), (std::vector<std::string>{"volumes", "excluded", "years"}));
  ASSERT_EQ(listed.body["volumes"].size(), 1u);
  EXPECT_EQ(listed.body["volumes"][0].dump(), json({{"uuid", volume.uuid()},
                                                    {"name", volume.name()},
                                                    {"online", true},
                                                    {"mount", volume.mountPath().string()},
                                                    {"items", 2},
                                                    {"ejectable", false}})
                                                  .dump())
      << "this machine's files lie on its system disk";
  EXPECT_EQ(listed.body["excluded"], json::array());
  // One entry for each year that has items, newest first; 2022 is left out rather than listed with
  // 0.
  EXPECT_EQ(listed.body["years"].dump(), R"([{"year":2023,"count":1},{"year":2021,"count":1}])");

  // Volumes as the cache could hold them: offline, on a system mount, on a plain folder.
  Catalog::Volume real = state.engine->volumes().volumes().at(0);
  // With `real` in front this makes five entries, none of which may be ejected, each for a reason
  // of its own. "DIR" is an existing folder where no disk is mounted, so a path that exists is not
  // enough.
  EngineTestAccess::setVolumeCache(*state.engine, {real,
                                                   {"OFF", "Old disk", std::nullopt, 0, 4},
                                                   {"SYS", "Processes", std::string("/proc"), 0, 1},
                                                   {"DIR", "Folder", dir.path().string(), 0, 1},
                                                   {"ROOT", "Root", std::string("/"), 0, 1}});
  const Answer cached = ask("GET", "/volumes");
  for (const auto& entry : cached.body["volumes"]) {
    SCOPED_TRACE(entry.dump());
    EXPECT_EQ(entry["ejectable"], false);
    // Online means only that the cached entry has a mount path; whether a disk may be ejected is
    // decided separately.
    EXPECT_EQ(entry["online"], entry["uuid"] != "OFF");
    if (entry["uuid"] == "OFF") {
      EXPECT_EQ(entry["mount"], nullptr);
    }
  }

  // A malformed body, an unknown id and a known disk that may not be ejected get the same answer,
  // so a caller cannot tell them apart.
  for (const std::string& body :
       {std::string("not json"), std::string(R"({"uuid": 5})"), std::string(R"({"uuid": "nope"})"),
        std::string(R"({"uuid": "OFF"})"), std::string(R"({"uuid": "SYS"})"), std::string(R"({"uuid": "DIR"})"),
        std::string(R"({"uuid": "ROOT"})"), json({{"uuid", real.uuid}}).dump()}) {
    SCOPED_TRACE(body);
    Answer refused = ask("POST", "/eject", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body.dump(), R"({"error":"disk?"})");
  }
  // A refused eject does not move the version, which accepted changes to the catalog raise.
  EXPECT_EQ(state.version, 0);
  EXPECT_EQ(state.engine->volumes().volumes().size(), 5u) << "nothing went offline";
}

TEST_F(Control, ExcludedFoldersLeaveTheCatalogUntilTheExclusionIsTakenBack) {
  test::writePicture(photos / "keep.jpg", "gradient:red-blue");
  test::writePicture(photos / "Private" / "a.jpg", "gradient:green-yellow");
  test::writePicture(photos / "Private" / "b.jpg", "gradient:white-black");
  indexFolder(photos);
  ASSERT_EQ(liveNames(), (std::vector<std::string>{"a.jpg", "b.jpg", "keep.jpg"}));
  // Fetched while the item is live: once the folder is excluded idOf would give -1, and the
  // thumbnail could not be looked up.
  const int64_t a = idOf("a.jpg");
  ASSERT_TRUE(fs::exists(indexer().thumbnailPath(a)));
  const std::string privateFolder = (photos / "Private").string();
  const std::string sent = privateFolder + "/";
  const std::string expected = json({{"ok", true}, {"excluded", {sent}}}).dump();

  // Stored and answered as sent; matched in the standard form.
  EXPECT_EQ(post("/exclude", {{"path", sent}}).body.dump(), expected);
  EXPECT_EQ(liveNames(), (std::vector<std::string>{"keep.jpg"}));
  EXPECT_FALSE(fs::exists(indexer().thumbnailPath(a)));
  // The list also holds the system folders, so the newest entry is looked for at the end. It has
  // lost the trailing slash, while the settings file keeps the text as sent.
  EXPECT_EQ(indexer().excludedPaths().back(), privateFolder);
  EXPECT_EQ(settingsFile()["excluded"], json::array({sent}));
  EXPECT_EQ(state.version, 1);
  // The same text again is there already; the folder written another way
  // is one more entry, as sent.
  EXPECT_EQ(post("/exclude", {{"path", sent}}).body.dump(), expected);
  // An accepted post raises the version even when the list stays the same.
  EXPECT_EQ(state.version, 2);
  // Another spelling of the same folder, with "/./" inside and two slashes at the end. It differs
  // as text, so it becomes a second entry, yet it reduces to the same standard form.
  const std::string other = (photos / "." / "Private").string() + "//";
  EXPECT_EQ(post("/exclude", {{"path", other}}).body.dump(), json({{"ok", true}, {"excluded", {sent, other}}}).dump());
  EXPECT_EQ(state.version, 3);
  EXPECT_EQ(ask("GET", "/volumes").body["excluded"], json::array({sent, other}));
  auto entries = indexer().excludedPaths();
  // The indexer keeps one entry for each text, so the folder is in its list twice. This is what
  // lets one be taken back without lifting the exclusion.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), privateFolder), 2);

  ASSERT_EQ(ask("GET", "/rescan").body["ok"], true);
  idle();
  EXPECT_EQ(liveNames(), (std::vector<std::string>{"keep.jpg"})) << "the scan leaves the excluded rows out";

  // Taking back one text leaves the other, which still excludes the folder.
  EXPECT_EQ(post("/exclude", {{"path", sent}, {"remove", true}}).body.dump(),
            json({{"ok", true}, {"excluded", {other}}}).dump());
  entries = indexer().excludedPaths();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), privateFolder), 1);
  EXPECT_TRUE(indexer().isExcluded(photos / "Private" / "a.jpg"));
  // Taken back as the page sent it: the running indexer follows.
  EXPECT_EQ(post("/exclude", {{"path", other}, {"remove", true}}).body.dump(), R"({"ok":true,"excluded":[]})");
  entries = indexer().excludedPaths();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), privateFolder), 0);
  // Lifting the exclusion does not restore the rows by itself; the files return to the catalog
  // with this scan.
  ASSERT_EQ(ask("GET", "/rescan").body["ok"], true);
  idle();
  EXPECT_EQ(liveNames(), (std::vector<std::string>{"a.jpg", "b.jpg", "keep.jpg"}));

  // Taking back what was never excluded leaves the system folders excluded.
  EXPECT_EQ(post("/exclude", {{"path", "/usr"}, {"remove", true}}).body.dump(), R"({"ok":true,"excluded":[]})");
  EXPECT_EQ(indexer().excludedPaths(), entries);
  EXPECT_TRUE(indexer().isExcluded("/usr/share"));
  // Six accepted posts so far: three that added and three that took back, the last one without
  // effect.
  EXPECT_EQ(state.version, 6);

  // The path is checked before "remove" is looked at, so the root is refused in both directions.
  // Each of these leaves the version and the catalog as they were.
  for (const std::string& body :
       {std::string("{}"), std::string("not json"), std::string(R"({"path": 3})"), std::string(R"({"path": "/"})"),
        std::string(R"({"path": "//"})"), std::string(R"({"path": ""})"), std::string(R"({"path": "Photos"})"),
        std::string(R"({"path": "/a/.."})"), std::string(R"({"path": "/a\u0000b"})"),
        std::string(R"({"path": "/", "remove": true})")}) {
    SCOPED_TRACE(body);
    Answer refused = ask("POST", "/exclude", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body.dump(), R"({"error":"path?"})");
  }
  EXPECT_EQ(state.version, 6);
  EXPECT_EQ(liveNames().size(), 3u);
}

TEST_F(Control, IngestQueuesAbsolutePathsOnly) {
  const fs::path added = photos / "new.jpg";
  test::writePicture(added, "gradient:red-blue");
  // The count is of paths taken, not of distinct files: the same path twice gives 2, but one item
  // in the catalog.
  EXPECT_EQ(post("/ingest", {{"paths", {added.string(), added.string()}}}).body.dump(), R"({"ok":true,"queued":2})");
  idle();
  EXPECT_EQ(liveNames(), (std::vector<std::string>{"new.jpg"}));

  // A missing list, or one with an element that is not text, is treated as empty and answered with
  // 0 rather than refused.
  for (const std::string& body : {std::string("not json"), std::string(R"({"paths": "/x.jpg"})"),
                                  std::string(R"({"paths": ["/x.jpg", 3]})"), std::string("{}")}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(ask("POST", "/ingest", body).body.dump(), R"({"ok":true,"queued":0})");
  }
  // Here the list reads well but holds a path that is relative, has a NUL inside or is empty. One
  // such path refuses the whole request, even with a good path beside it.
  for (const json& paths :
       {json::array({added.string(), "new.jpg"}), json::array({std::string("/a\0b.jpg", 8)}), json::array({""})}) {
    SCOPED_TRACE(paths.dump());
    Answer refused = post("/ingest", {{"paths", paths}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body.dump(), R"({"error":"paths?"})");
  }
}

TEST_F(Control, TrashListsVanishedFilesAndEmptyingDeletesThemWithTheirThumbnails) {
  test::writePicture(photos / "a.jpg", "gradient:red-blue");
  test::writePicture(photos / "b.jpg", "gradient:green-yellow");
  indexFolder(photos);
  const int64_t a = idOf("a.jpg");
  ASSERT_TRUE(fs::exists(indexer().thumbnailPath(a)));
  EXPECT_EQ(ask("GET", "/trash").body.dump(),
            R"({"results":[],"counts":{"photo":2,"video":0,"all":2,"other":0,"trash":0}})");

  // Deleting the file is not enough: the rescan is what finds it missing and moves its row to the
  // trash.
  fs::remove(photos / "a.jpg");
  ASSERT_EQ(ask("GET", "/rescan").body["ok"], true);
  idle();
  Answer trash = ask("GET", "/trash");
  ASSERT_EQ(trash.status, 200);
  ASSERT_EQ(trash.body["results"].size(), 1u);
  // A reference into `trash`, which therefore has to stay unchanged while `gone` is in use.
  const json& gone = trash.body["results"][0];
  EXPECT_EQ(keysOf(gone), (std::vector<std::string>{"i", "file", "name", "kind", "ts", "mtime", "copies", "dur",
                                                    "online", "volume", "device", "src", "size", "gone"}));
  EXPECT_EQ(gone["i"], a);
  EXPECT_EQ(gone["name"], "a.jpg");
  EXPECT_EQ(gone["file"], (photos / "a.jpg").string());
  EXPECT_EQ(gone["ts"], -1);
  EXPECT_TRUE(gone["gone"].is_number_float());
  // The time of vanishing is in seconds since 1970. The margin of two minutes leaves room for a
  // slow scan.
  EXPECT_NEAR(gone["gone"].get<double>(), static_cast<double>(std::time(nullptr)), 120);
  // "all" counts live items and leaves out the trash: of the two pictures one is now in "photo"
  // and "all", the other in "trash" alone.
  EXPECT_EQ(trash.body["counts"].dump(), R"({"photo":1,"video":0,"all":1,"other":0,"trash":1})");
  EXPECT_TRUE(fs::exists(indexer().thumbnailPath(a))) << "kept while in the trash";

  EXPECT_EQ(ask("POST", "/trash/empty").body.dump(), R"({"ok":true,"removed":1})");
  EXPECT_EQ(state.version, 1);
  EXPECT_FALSE(fs::exists(indexer().thumbnailPath(a)));
  // The row itself has been deleted along with the thumbnail, so the id no longer finds anything.
  EXPECT_TRUE(catalog().items().items({a}, true).empty());
  EXPECT_EQ(ask("GET", "/trash").body["results"], json::array());
  // The body is not read, and emptying an empty trash succeeds with 0 removed. The version still
  // goes up, to 2.
  EXPECT_EQ(ask("POST", "/trash/empty", "ignored").body.dump(), R"({"ok":true,"removed":0})");
  EXPECT_EQ(state.version, 2);
  EXPECT_EQ(liveNames(), (std::vector<std::string>{"b.jpg"}));
}

TEST_F(Control, ForgetRemovesAVolumeWithItsItems) {
  test::writePicture(photos / "a.jpg", "gradient:red-blue");
  indexFolder(photos);
  // Kept for the thumbnail check at the end, when the item can no longer be found by name.
  const int64_t a = idOf("a.jpg");
  for (const std::string& body : {std::string("not json"), std::string("[]"), std::string(R"({"uuid": 1})")}) {
    Answer refused = ask("POST", "/forget", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body.dump(), R"({"error":"uuid?"})");
  }
  // An id that no volume has is accepted too: nothing is removed, but the version moves as it does
  // for a real one.
  EXPECT_EQ(post("/forget", {{"uuid", "never-seen"}}).body.dump(), R"({"ok":true})");
  EXPECT_EQ(state.version, 1);
  EXPECT_EQ(liveNames().size(), 1u);

  // The items go with their volume, and so does the thumbnail of each, checked below for the one
  // picture indexed here.
  EXPECT_EQ(post("/forget", {{"uuid", VolumeInfo::forPath(photos)->uuid()}}).body.dump(), R"({"ok":true})");
  EXPECT_EQ(state.version, 2);
  EXPECT_TRUE(liveNames().empty());
  EXPECT_FALSE(fs::exists(indexer().thumbnailPath(a)));
}

}  // namespace
}  // namespace quorvin
