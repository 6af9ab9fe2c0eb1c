// The page's view of the running agent: indexing followed through "/status",
// the switches, folders, single files, volumes, exclusions and the trash over
// HTTP, and the switches kept across a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "indexer/VolumeInfo.h"
#include "support/IndexerFixture.h"
#include "support/RouteCalls.h"
#include "support/RunningAgent.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test::Answer;

// Checks the keys, their order and the type of every value of a "/status" answer.
void expectStatusShape(const json& s) {
  const std::vector<std::string> keys = test::keysOf(s);
  ASSERT_EQ(keys, (std::vector<std::string>{"state", "done", "total", "folder", "ms_per_image", "eta", "errors",
                                            "files", "version", "llm", "autoScanDisks", "faceScan", "faces", "models",
                                            "speech", "encoders", "volumes"}))
      << s.dump();
  EXPECT_TRUE(s["state"] == "idle" || s["state"] == "ready" || s["state"] == "indexing") << s.dump();
  for (const char* key : {"done", "total", "ms_per_image", "errors", "files", "version"}) {
    EXPECT_TRUE(s[key].is_number_integer()) << key << " " << s.dump();
  }
  EXPECT_LE(s["done"].get<int64_t>(), s["total"].get<int64_t>());
  EXPECT_TRUE(s["errors"] == 0 || s["errors"] == 1);
  EXPECT_TRUE(s["folder"].is_string());
  EXPECT_TRUE(s["eta"].is_null() || s["eta"].is_number()) << s.dump();
  for (const char* key : {"llm", "autoScanDisks", "faceScan", "faces"}) EXPECT_TRUE(s[key].is_boolean()) << key;
  EXPECT_TRUE(s["models"]["image"].is_boolean() && s["models"]["text"].is_boolean() && s["models"].size() == 2);
  EXPECT_EQ(s["speech"].size(), 4u);
  EXPECT_TRUE(s["speech"]["on"].is_boolean() && s["speech"]["ready"].is_boolean());
  EXPECT_TRUE(s["speech"]["done"].is_number_integer() && s["speech"]["total"].is_number_integer());
  EXPECT_EQ(s["encoders"], json::array({"multilingual"}));
  for (const auto& volume : s["volumes"]) {
    EXPECT_EQ(volume.size(), 3u);
    EXPECT_TRUE(volume["name"].is_string() && volume["online"].is_boolean() && volume["items"].is_number_integer());
  }
}

// The agent's HTTP API on its port.
struct Page {
  uint16_t port;
  Answer get(const std::string& target) const { return test::call(port, "GET", target); }
  Answer post(const std::string& path, const json& body) const { return test::call(port, "POST", path, body.dump()); }
  json status() const {
    Answer answer = get("/status");
    EXPECT_EQ(answer.status, 200);
    expectStatusShape(answer.json);
    return answer.json;
  }
  // Polls "/status" until `done` holds for it; the last answer.
  json waitFor(const std::function<bool(const json&)>& done) const {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    json s = status();
    while (!done(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      s = status();
    }
    EXPECT_TRUE(done(s)) << s.dump();
    return s;
  }
  // Until no scan runs and `files` photos and videos are catalogued.
  json waitForFiles(int64_t files) const {
    return waitFor([files](const json& s) { return s["state"] != "indexing" && s["files"] == files; });
  }
};

using test::writeDistinctPhotos;

TEST(AgentControl, ThePageFollowsIndexingAndManagesFoldersFilesVolumesAndTheTrash) {
  test::Home h;
  const fs::path photos = VolumeInfo::resolvedPath(h.home / "Photos");
  writeDistinctPhotos(photos, "p", 6);
  writeDistinctPhotos(photos / "Private", "s", 2);
  std::vector<std::string> env = h.environment(test::modelsDir());
  env.push_back("QUORVIN_WORKERS=1");
  const Page page{h.port};

  {
    test::Agent agent(env);
    ASSERT_TRUE(agent.waitForLine(std::regex("^listening on "))) << agent.stderrText();

    json before = page.status();
    EXPECT_EQ(before["state"], "idle");
    EXPECT_EQ(before["folder"], "");
    EXPECT_EQ(before["total"], 0);
    EXPECT_EQ(before["eta"], nullptr);
    EXPECT_EQ(before["files"], 0);
    EXPECT_EQ(page.get("/index/preview?folder=%20%27~/Photos%27").json.dump(),
              R"({"photos":8,"videos":0,"toScan":8,"name":"Photos"})");

    EXPECT_EQ(
        page.post("/settings", {{"faceScan", false}, {"autoScanDisks", true}}).json.dump(),
        R"({"autoScanDisks":true,"faceScan":false,"faces":true,"indexAll":true,"speech":false,"speechReady":false})");

    ASSERT_EQ(page.post("/index", {{"folder", "Photos"}}).json.dump(), R"({"ok":true})");
    bool sawScan = false;
    json after = page.waitFor([&](const json& s) {
      if (s["state"] == "indexing") {
        sawScan = true;
        // 0 until the folder has been listed.
        EXPECT_TRUE(s["total"] == 0 || s["total"] == 8) << s.dump();
      }
      return sawScan && s["state"] != "indexing";
    });
    EXPECT_TRUE(sawScan);
    EXPECT_EQ(after["state"], "ready");
    EXPECT_EQ(after["folder"], photos.string());
    EXPECT_EQ(after["done"], 8);
    EXPECT_EQ(after["total"], 8);
    EXPECT_EQ(after["files"], 8);
    EXPECT_EQ(after["eta"], nullptr);
    EXPECT_EQ(after["errors"], 0);
    EXPECT_EQ(after["faceScan"], false);
    EXPECT_EQ(after["autoScanDisks"], true);
    EXPECT_GE(after["version"].get<int64_t>(), 1) << "the scan changed the catalog";
    EXPECT_EQ(page.get("/index/preview?folder=Photos").json.dump(),
              R"({"photos":8,"videos":0,"toScan":0,"name":"Photos"})");

    // The files lie on this machine's system disk, which is never ejected.
    const VolumeInfo disk = *VolumeInfo::forPath(photos);
    // The volumes' counts are refreshed on the engine's thread after the scan's writes.
    json volumes = page.waitFor([](const json& s) {
      return s["volumes"].size() == 1 && s["volumes"][0]["items"] == 8;
    })["volumes"];
    EXPECT_EQ(volumes.dump(), json::array({{{"name", disk.name()}, {"online", true}, {"items", 8}}}).dump());
    Answer listed = page.get("/volumes");
    EXPECT_EQ(listed.json["volumes"].dump(), json::array({{{"uuid", disk.uuid()},
                                                           {"name", disk.name()},
                                                           {"online", true},
                                                           {"mount", disk.mountPath().string()},
                                                           {"items", 8},
                                                           {"ejectable", false}}})
                                                 .dump());
    Answer eject = page.post("/eject", {{"uuid", disk.uuid()}});
    EXPECT_EQ(eject.status, 400);
    EXPECT_EQ(eject.json.dump(), R"({"error":"disk?"})");

    // An excluded folder leaves the catalog and stays out of the next scan.
    const int64_t version = page.status()["version"];
    EXPECT_EQ(page.post("/exclude", {{"path", (photos / "." / "Private").string() + "/"}}).json.dump(),
              json({{"ok", true}, {"excluded", {(photos / "." / "Private").string() + "/"}}}).dump());
    EXPECT_GT(page.status()["version"].get<int64_t>(), version);
    EXPECT_EQ(page.status()["files"], 6);
    writeDistinctPhotos(photos, "late", 1);
    ASSERT_EQ(page.get("/rescan").json.dump(), R"({"ok":true})");
    page.waitForFiles(7);

    // A single file handed in from outside the watched folder.
    writeDistinctPhotos(h.home / "Drop", "drop", 1);
    EXPECT_EQ(page.post("/ingest", {{"paths", {(h.home / "Drop" / "drop0.jpg").string()}}}).json.dump(),
              R"({"ok":true,"queued":1})");
    page.waitForFiles(8);

    // A file deleted and scanned again goes to the trash; emptying it takes
    // the thumbnail too.
    fs::remove(photos / "late0.jpg");
    ASSERT_EQ(page.get("/rescan").json["ok"], true);
    page.waitForFiles(7);
    Answer trash = page.get("/trash");
    ASSERT_EQ(trash.json["results"].size(), 1u) << trash.body;
    const json& gone = trash.json["results"][0];
    EXPECT_EQ(gone["name"], "late0.jpg");
    EXPECT_TRUE(gone["gone"].is_number());
    EXPECT_EQ(trash.json["counts"]["trash"], 1);
    const fs::path thumbnail = h.data / "thumbs" / (std::to_string(gone["i"].get<int64_t>()) + ".jpg");
    EXPECT_TRUE(fs::exists(thumbnail));
    EXPECT_EQ(page.post("/trash/empty", json::object()).json.dump(), R"({"ok":true,"removed":1})");
    EXPECT_FALSE(fs::exists(thumbnail));
    EXPECT_EQ(page.get("/trash").json["results"], json::array());

    agent.terminate();
  }

  // The switches and the folder survive a restart; new files in the folder
  // are picked up by the resumed scan, which a cancel stops part way (large
  // photos, so that it does not end first).
  writeDistinctPhotos(photos / "More", "m", 10, 1600);
  test::Agent again(env);
  ASSERT_TRUE(again.waitForLine(std::regex("^listening on "))) << again.stderrText();
  EXPECT_EQ(
      page.get("/settings").json.dump(),
      R"({"autoScanDisks":true,"faceScan":false,"faces":true,"indexAll":true,"speech":false,"speechReady":false})");
  json resumed = page.waitFor([](const json& s) { return s["state"] == "indexing" && s["done"] >= 1; });
  EXPECT_EQ(resumed["folder"], photos.string());
  EXPECT_EQ(resumed["total"], 10);
  EXPECT_EQ(page.get("/cancel").json.dump(), R"({"ok":true})");
  json cancelled = page.waitFor([](const json& s) { return s["state"] == "ready"; });
  EXPECT_LT(cancelled["done"].get<int64_t>(), 10) << "the scan stopped submitting files";
  EXPECT_LT(cancelled["files"].get<int64_t>(), 17);
  ASSERT_EQ(page.get("/rescan").json.dump(), R"({"ok":true})");
  page.waitForFiles(17);
  // Kept as sent, and still excluding the folder after the restart.
  EXPECT_EQ(page.get("/volumes").json["excluded"], json::array({(photos / "." / "Private").string() + "/"}));
  again.terminate();
}

}  // namespace
}  // namespace quorvin
