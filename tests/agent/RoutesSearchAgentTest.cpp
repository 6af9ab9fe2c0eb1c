// The search, browse, image-search and similar-items routes of the running
// agent, over a catalog it built itself by scanning a small folder with the
// generated models.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "indexer/VolumeInfo.h"
#include "platform/HTTPClient.h"
#include "support/RunningAgent.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Result order is kept, so comparing with a literal list also checks the ranking; cases that don't
// care about order sort first. A name that is not a string throws and fails the test.
std::vector<std::string> namesOf(const json& results) {
  std::vector<std::string> names;
  for (const auto& r : results) names.push_back(r["name"].get<std::string>());
  return names;
}

// The object is a sorted map, so the keys come out alphabetically and not in the order of the
// answer's text. Expected lists must therefore be alphabetical, and a JSON value that is not an
// object throws on the way in.
std::vector<std::string> keysOf(const json::object_t& object) {
  std::vector<std::string> keys;
  for (const auto& entry : object) keys.push_back(entry.first);
  return keys;
}

// The running agent's answers as JSON.
struct Client {
  uint16_t port;
  HTTPResponse get(const std::string& target) const { return httpGet(port, target, 120s); }
  // The status is dropped here, so tests that care about it call get instead. A body that is not
  // JSON throws.
  json body(const std::string& target) const { return json::parse(get(target).body); }
  HTTPResponse postImage(const std::string& target, const std::string& bytes) const {
    return httpPost(port, target, "image/jpeg", bytes, 120s);
  }
};

TEST(RoutesSearchAgent, AnswersSearchesListingsAndSimilarItemsOfAScannedFolder) {
  test::Home h;
  const fs::path photos = h.dir / "photos";
  fs::create_directories(photos);
  // The word searched for later stands only in this picture's name, which lets the test tell a
  // match by name from a match by content.
  test::mustRun({test::kConvert, "-size", "320x240", "gradient:orange-red", (photos / "sunset-beach.jpg").string()});
  test::mustRun({test::kConvert, "-size", "200x150", "xc:#3366ff", (photos / "blue-sky.png").string()});
  test::mustRun({test::kConvert, "-size", "240x240", "gradient:green-black", (photos / "forest.jpg").string()});
  // Two seconds long, so that the duration filter 1-3 below keeps it.
  test::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-pix_fmt", "yuv420p",
                   (photos / "clip.mp4").string()});
  test::writeFile(photos / "notes.txt", "meeting notes\n");
  // A video on a disk that is not here, whose duration is not a finite number.
  {
    // The block closes this catalog before the agent opens the same one. The volume has no mount
    // path, which makes its item offline: it is counted and listed, but it never gets into the
    // picture index.
    Catalog seed(h.catalog);
    seed.trash().upsertVolume("path:/elsewhere", "Elsewhere", std::nullopt);
    seed.items().upsertItem({"path:/elsewhere",
                             "/far/endless.mp4",
                             Catalog::Kind::video,
                             1'600'000'000,
                             10,
                             {},
                             "",
                             "",
                             std::numeric_limits<double>::infinity(),
                             "",
                             ""});
  }
  // This has to exist before the agent starts: the test sends no request for a scan, so the agent
  // takes the folder from here.
  test::writeFile(h.data / "last_folder.txt", photos.string());

  test::Agent agent(h.environment(test::modelsDir()));
  ASSERT_TRUE(agent.waitForLine(std::regex("^listening on "))) << agent.stderrText();
  const Client client{h.port};

  // The scan is done once every file is listed, every picture is in the
  // index and the volume list knows the folder's disk.
  const json counted = {{"photo", 3}, {"video", 2}, {"all", 5}, {"other", 1}, {"trash", 0}};
  const std::string disk = VolumeInfo::forPath(photos)->name();
  // The three signs are checked together because none implies the others. No name contains zzz,
  // yet the search returns whatever is indexed: three photos and clip.mp4 make 4, while
  // endless.mp4 is missing although the counts include it. The first video listed must be
  // clip.mp4, since its volume is the folder's disk.
  auto scanned = [&] {
    json listing = client.body("/browse?kind=video");
    return listing["counts"] == counted && listing["results"][0]["volume"] == disk &&
           client.body("/search?q=zzz")["results"].size() == 4;
  };
  auto deadline = std::chrono::steady_clock::now() + 180s;
  while (!scanned()) {
    // The listing in the failure message shows how far the scan got.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << client.get("/browse").body;
    std::this_thread::sleep_for(100ms);
  }

  {
    HTTPResponse empty = client.get("/search");
    EXPECT_EQ(empty.status, 200);
    // Without a query no search is run, so ms is exactly 0 and the fields kind, normalized, llm
    // and people are absent. The whole text is compared, which also fixes the order of the keys.
    EXPECT_EQ(empty.body, R"({"results":[],"ms":0,"counts":{"photo":3,"video":2,"all":5,"other":1,"trash":0}})");
    EXPECT_EQ(client.get("/search?q=&k=abc&kind=video").body, empty.body);
  }
  // Ids are given out during the scan, so the similar-items requests further down look them up by
  // name.
  std::map<std::string, int64_t> ids;
  const json listed = client.body("/browse");
  for (const auto& r : listed["results"]) ids[r["name"]] = r["i"];

  {
    json answer = client.body("/search?q=sunset");
    EXPECT_EQ(keysOf(answer),
              (std::vector<std::string>{"counts", "kind", "llm", "ms", "normalized", "people", "results"}));
    EXPECT_TRUE(answer["kind"].is_null());
    EXPECT_EQ(answer["normalized"], "matahari terbenam") << "the slang table's reading";
    EXPECT_EQ(answer["llm"], false);
    EXPECT_EQ(answer["people"], json::array());
    EXPECT_EQ(answer["counts"], counted);
    // The match by name comes first and the other three indexed items follow. The size must be
    // asserted because the loop below reads results 1 to 3.
    ASSERT_EQ(answer["results"].size(), 4u);
    const json& first = answer["results"][0];
    EXPECT_EQ(first["name"], "sunset-beach.jpg");
    EXPECT_EQ(keysOf(first),
              (std::vector<std::string>{"by", "copies", "device", "dur", "file", "i", "kind", "look", "mtime", "name",
                                        "online", "score", "size", "src", "ts", "volume", "z"}));
    EXPECT_EQ(first["by"], "name");
    EXPECT_EQ(first["score"], 1.0);
    // Compared as text because a float widened to a double would print as 9.899999618530273.
    EXPECT_EQ(first["z"].dump(), "9.9");
    EXPECT_EQ(first["file"], (photos / "sunset-beach.jpg").string());
    EXPECT_EQ(first["online"], true);
    EXPECT_EQ(first["volume"], disk);
    EXPECT_EQ(first["kind"], "photo");
    // -1 marks a result that has no moment in a video; notes.txt gets it too.
    EXPECT_EQ(first["ts"], -1.0);
    EXPECT_EQ(first["size"], fs::file_size(photos / "sunset-beach.jpg"));
    for (size_t n = 1; n < 4; ++n) EXPECT_FALSE(answer["results"][n].contains("by"));
  }
  {
    // endless.mp4 is a video as well, but it is neither indexed nor named like the query.
    json videos = client.body("/search?q=sunset&kind=video");
    EXPECT_EQ(videos["kind"], "video");
    EXPECT_EQ(namesOf(videos["results"]), std::vector<std::string>{"clip.mp4"});
    EXPECT_EQ(client.body("/search?q=sunset&k=1")["results"].size(), 1u);
    // Values that can't be understood are ignored: k falls back to a default of at least 4, and
    // "photos" is not a kind, so clip.mp4 still counts among the 4.
    EXPECT_EQ(client.body("/search?q=sunset&k=abc&kind=photos")["results"].size(), 4u);
    json others = client.body("/search?q=notes&kind=other");
    EXPECT_EQ(others["kind"], "other");
    ASSERT_EQ(namesOf(others["results"]), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(others["results"][0]["kind"], "other");
    EXPECT_EQ(others["results"][0]["ts"], -1.0);
    EXPECT_EQ(others["results"][0]["by"], "name");
  }
  {
    struct Case {
      const char* target;
      std::vector<std::string> names;  // sorted unless the case sorts
    };
    const std::vector<std::string> media = {"blue-sky.png", "clip.mp4", "endless.mp4", "forest.jpg",
                                            "sunset-beach.jpg"};
    // The second case gives unusable values for kind, k, dur, from and look, and still lists all
    // five media files. notes.txt appears only when its kind is asked for. The range 1-3 keeps the
    // two-second clip and drops the endless one, and a volume can be listed while it is offline.
    const Case cases[] = {
        {"/browse", media},
        {"/browse?kind=photos&k=abc&sort=newest&dur=30&from=abc&look=Real", media},
        {"/browse?kind=other", {"notes.txt"}},
        {"/browse?kind=video", {"clip.mp4", "endless.mp4"}},
        {"/browse?sort=name", media},
        {"/browse?dur=1-3", {"clip.mp4"}},
        {"/browse?dur=-1", {}},
        {"/browse?from=9999999999", {}},
        {"/browse?to=1", {}},
        {"/browse?vol=path:/elsewhere", {"endless.mp4"}},
    };
    for (const Case& c : cases) {
      std::vector<std::string> names = namesOf(client.body(c.target)["results"]);
      // The sort=name case stays unsorted so that it checks the agent's own order.
      if (std::string(c.target).find("sort=name") == std::string::npos) std::sort(names.begin(), names.end());
      EXPECT_EQ(names, c.names) << c.target;
    }
    EXPECT_EQ(client.body("/browse?k=2")["results"].size(), 2u);

    // The duration that is not a number is written as null in an answer like any other.
    HTTPResponse listing = client.get("/browse?vol=path:/elsewhere");
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(json::parse(listing.body)["results"][0]["dur"], nullptr);
    // Searched in the raw text because parsing would hide escaped slashes and the order of the
    // keys.
    EXPECT_NE(listing.body.find(R"("file":"/far/endless.mp4")"), std::string::npos) << listing.body;
    EXPECT_NE(listing.body.find(R"("dur":null,"online":false,"volume":"Elsewhere")"), std::string::npos)
        << listing.body;
  }
  {
    const std::string sunset = test::readFile(photos / "sunset-beach.jpg");
    HTTPResponse found = client.postImage("/search/image", sunset);
    EXPECT_EQ(found.status, 200);
    json answer = json::parse(found.body);
    EXPECT_EQ(keysOf(answer), (std::vector<std::string>{"counts", "results"}));
    ASSERT_EQ(answer["results"].size(), 4u);
    EXPECT_EQ(answer["results"][0]["name"], "sunset-beach.jpg");
    // The query is the very file that was indexed, so its score must come close to 1.
    EXPECT_GT(answer["results"][0]["score"].get<double>(), 0.95);
    EXPECT_EQ(namesOf(json::parse(client.postImage("/search/image?kind=video", sunset).body)["results"]),
              std::vector<std::string>{"clip.mp4"});
    EXPECT_EQ(json::parse(client.postImage("/search/image?k=2", sunset).body)["results"].size(), 2u);
    // Nothing, plain text and the first 200 bytes of a real JPEG: a valid beginning is not enough
    // to be accepted.
    for (const std::string& body : {std::string(), std::string("not a picture at all"), sunset.substr(0, 200)}) {
      HTTPResponse refused = client.postImage("/search/image", body);
      EXPECT_EQ(refused.status, 400) << body.size();
      EXPECT_EQ(refused.body, R"({"error":"Gambar tidak bisa dibaca."})");
    }
  }
  {
    const std::string i = std::to_string(ids.at("sunset-beach.jpg"));
    json similar = client.body("/similar?i=" + i);
    std::vector<std::string> names = namesOf(similar["results"]);
    std::sort(names.begin(), names.end());
    // The item asked about is left out of its own answer, so 3 of the 4 indexed items remain.
    EXPECT_EQ(names, (std::vector<std::string>{"blue-sky.png", "clip.mp4", "forest.jpg"}));
    EXPECT_EQ(similar["counts"], counted);
    EXPECT_EQ(namesOf(client.body("/similar?kind=video&i=" + i)["results"]), std::vector<std::string>{"clip.mp4"});
    EXPECT_EQ(client.body("/similar?k=1&i=" + i)["results"].size(), 1u);
    // A well-formed id that no item has gives an empty list, while a missing, empty or non-numeric
    // id is a 400.
    EXPECT_EQ(client.body("/similar?i=999999")["results"], json::array());
    for (const char* target : {"/similar", "/similar?i=abc", "/similar?i="}) {
      HTTPResponse missing = client.get(target);
      EXPECT_EQ(missing.status, 400) << target;
      EXPECT_EQ(missing.body, R"({"error":"i?"})");
    }
  }
  // Method and path must match exactly, including case and the trailing slash, and a wrong method
  // gives 404, not 405. The requests are written by hand because the client helpers can't send
  // such lines.
  for (const char* line : {"HEAD /search", "POST /browse", "GET /search/", "get /search", "DELETE /similar",
                           "GET /similar/1", "POST /search/image/"}) {
    std::string answer =
        test::ask(h.port, std::string(line) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) +
                              "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << line << "\n" << answer;
    EXPECT_TRUE(answer.ends_with(R"({"error":"not found"})")) << line << "\n" << answer;
  }
  agent.terminate();
}

}  // namespace
}  // namespace quorvin
