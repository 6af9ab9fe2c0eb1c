// The running agent on disks of the test's own, mounted where a user's
// separate partition or scratch space would be: a memory filesystem and a
// loop-mounted ext4 image in the home folder. They are mounted in a mount
// namespace of a forked child (this needs root), so nothing stays mounted
// whatever the test does.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "indexer/VolumeInfo.h"
#include "support/ForkedChild.h"
#include "support/IndexerFixture.h"
#include "support/RunningAgent.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Exit statuses of a child that could not mount what the test needs.
constexpr int kNoMountNamespace = 77;
constexpr int kNoLoopDevice = 78;

// Runs the body in a forked child with a mount namespace of its own, and
// skips the calling test when the system does not let it mount.
#define QUORVIN_WITH_OWN_MOUNTS(...)                                                                        \
  do {                                                                                                      \
    int outcome_ = ::quorvin::test::inChild([&] {                                                           \
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) \
        ::_exit(kNoMountNamespace);                                                                         \
      (__VA_ARGS__)();                                                                                      \
    });                                                                                                     \
    if (outcome_ == kNoMountNamespace) GTEST_SKIP() << "mounting needs root (no mount namespace of its own)"; \
    if (outcome_ == kNoLoopDevice) GTEST_SKIP() << "no loop device to mount an ext4 image on";              \
    EXPECT_EQ(outcome_, 0) << "the part run with its own mounts failed";                                    \
  } while (false)

// One filesystem mounted at a folder; unmounted at the end in any case.
class Disk {
 public:
  // A memory filesystem, or an ext4 image file formatted once and
  // loop-mounted (the same disk each time it is mounted).
  enum class Kind { memory, ext4 };

  Disk(Kind kind, fs::path point, fs::path image) : kind_(kind), point_(std::move(point)), image_(std::move(image)) {
    fs::create_directories(point_);
    if (kind_ == Kind::ext4) {
      test::writeFile(image_, "");
      fs::resize_file(image_, 32 << 20);
      test::mustRun({"mkfs.ext4", "-q", "-F", image_.string()});
    }
    mount();
  }
  ~Disk() {
    if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
  }
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  void mount() {
    if (kind_ == Kind::memory) {
      if (::mount("tmpfs", point_.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(kNoMountNamespace);
    } else if (test::runTool({"mount", "-o", "loop", image_.string(), point_.string()}) != 0) {
      ::_exit(kNoLoopDevice);
    }
    mounted_ = true;
  }
  void unmount() {
    ASSERT_EQ(::umount(point_.c_str()), 0) << point_;
    mounted_ = false;
  }
  const fs::path& point() const { return point_; }

 private:
  Kind kind_;
  fs::path point_;
  fs::path image_;
  bool mounted_ = false;
};

// The agent's HTTP API, with waits that poll it.
struct Client {
  uint16_t port;
  json get(const std::string& target) const { return test::call(port, "GET", target).json; }
  int status(const std::string& target) const { return test::call(port, "GET", target).status; }
  json post(const std::string& path, const json& body) const {
    return test::call(port, "POST", path, body.dump()).json;
  }
  // Until the answer to `target` satisfies `done`; false when the time passes first.
  bool waitFor(const std::string& target, const std::function<bool(const json&)>& done) const {
    return test::waitUntil([&] { return done(get(target)); }, 120s);
  }
  // The listed items by their file's path: id and whether it is online.
  std::map<std::string, std::pair<int64_t, bool>> listed() const {
    std::map<std::string, std::pair<int64_t, bool>> items;
    const json listing = get("/browse?k=500");
    for (const auto& r : listing["results"]) items[r["file"]] = {r["i"], r["online"]};
    return items;
  }
  // The names in the trash.
  std::multiset<std::string> trashed() const {
    std::multiset<std::string> names;
    const json trash = get("/trash");
    for (const auto& r : trash["results"]) names.insert(r["name"].get<std::string>());
    return names;
  }
  // The volume mounted at the folder, as "/volumes" lists it; null when it is not listed.
  json volumeAt(const fs::path& point) const { return volumeWith("mount", point.string()); }
  json volumeNamed(const std::string& uuid) const { return volumeWith("uuid", uuid); }
  json volumeWith(const char* key, const std::string& value) const {
    const json listing = get("/volumes");
    for (const auto& v : listing["volumes"]) {
      if (v[key] == value) return v;
    }
    return nullptr;
  }
};

// The agent on the home folder, started once to index the folder and one
// file beside it, which is then deleted, and again: the second run is
// handed over once its early prune has taken that file away, so that no
// prune comes between the test's deletions and returns.
std::unique_ptr<test::Agent> indexedAndPastThePrune(const test::Home& h, const fs::path& folder, int64_t files) {
  const Client client{h.port};
  const fs::path marker = folder.parent_path() / "marker" / "m0.jpg";
  test::writeDistinctPhotos(marker.parent_path(), "m", 1, 296);
  {
    test::Agent agent(h.environment(test::modelsDir()));
    EXPECT_TRUE(agent.waitForLine(std::regex("^listening on "))) << agent.stderrText();
    // No face search: it is slow under the sanitizers and not what is tested.
    EXPECT_EQ(client.post("/settings", {{"faceScan", false}})["faceScan"], false);
    EXPECT_EQ(client.post("/index", {{"folder", folder.string()}}).dump(), R"({"ok":true})");
    EXPECT_TRUE(client.waitFor("/status", [&](const json& s) { return s["state"] == "ready" && s["files"] == files; }))
        << client.get("/status").dump();
    EXPECT_EQ(client.post("/ingest", {{"paths", {marker.string()}}})["queued"], 1);
    EXPECT_TRUE(client.waitFor("/status", [&](const json& s) { return s["files"] == files + 1; }));
    // Every file written.
    EXPECT_EQ(client.get("/status")["errors"], 0);
    agent.terminate();
    const std::string log = agent.stderrText();
    EXPECT_EQ(log.find("gagal"), std::string::npos) << log;
  }
  fs::remove(marker);
  auto agent = std::make_unique<test::Agent>(h.environment(test::modelsDir()));
  EXPECT_TRUE(agent->waitForLine(std::regex("^1 file yang sudah dihapus dibuang dari katalog"))) << agent->stderrText();
  EXPECT_TRUE(client.waitFor("/status", [&](const json& s) { return s["state"] != "indexing" && s["files"] == files; }))
      << client.get("/status").dump();
  return agent;
}

// The ids of the files, as listed.
std::map<std::string, int64_t> idsOf(const Client& client, const std::vector<fs::path>& files) {
  std::map<std::string, int64_t> ids;
  const auto items = client.listed();
  for (const auto& file : files) {
    auto found = items.find(file.string());
    ids[file.string()] = found == items.end() ? -1 : found->second.first;
  }
  return ids;
}

// Indexes a folder on the disk and follows it through deletions, the return
// of what was deleted, an unmount and a mount.
void indexFollowAndRemount(Disk::Kind kind) {
  test::Home h;
  const fs::path point = VolumeInfo::resolvedPath(h.home / (kind == Disk::Kind::memory ? "Scratch" : "Disk"));
  Disk disk(kind, point, h.dir / "disk.img");
  // On the memory disk the folder is its root; on the other, a folder on it.
  const fs::path folder = kind == Disk::Kind::memory ? point : point / "Photos";
  test::writeDistinctPhotos(folder, "p", 4, 320);
  const std::vector<fs::path> files{folder / "p0.jpg", folder / "p1.jpg", folder / "p2.jpg", folder / "p3.jpg"};
  const VolumeInfo volume = *VolumeInfo::forPath(folder);
  ASSERT_EQ(volume.mountPath(), point) << "a volume of its own";

  std::unique_ptr<test::Agent> running = indexedAndPastThePrune(h, folder, 4);
  test::Agent& agent = *running;
  const Client client{h.port};

  // The volume online, its pictures served.
  EXPECT_TRUE(client.waitFor("/volumes", [&](const json&) {
    json v = client.volumeAt(point);
    return v.is_object() && v["online"] == true && v["items"] == 4;
  })) << client.get("/volumes").dump();
  EXPECT_EQ(client.volumeAt(point)["uuid"], volume.uuid());
  EXPECT_EQ(client.volumeAt(point)["ejectable"], false) << "no removable disk";
  const std::map<std::string, int64_t> ids = idsOf(client, files);
  for (const auto& [file, id] : ids) {
    ASSERT_GT(id, 0) << file;
    EXPECT_EQ(client.status("/media?i=" + std::to_string(id)), 200) << file;
  }

  // Deleted: in the trash; back unchanged: the same item.
  const fs::path kept = h.dir / "kept.jpg";
  fs::copy_file(files[1], kept);
  const double mtime = test::mtimeOf(files[1]);
  fs::remove(files[1]);
  EXPECT_TRUE(client.waitFor("/trash", [](const json& t) { return t["results"].size() == 1; }));
  EXPECT_EQ(client.trashed(), std::multiset<std::string>{"p1.jpg"});
  // The volumes' counts are refreshed on the engine's thread after the trash's write.
  EXPECT_TRUE(client.waitFor("/volumes", [&](const json&) { return client.volumeAt(point)["items"] == 3; }))
      << client.get("/volumes").dump();
  fs::copy_file(kept, files[1]);
  test::setMtime(files[1], mtime);
  EXPECT_TRUE(client.waitFor("/trash", [](const json& t) { return t["results"].empty(); }));
  EXPECT_EQ(idsOf(client, files), ids);

  // Unmounted: offline, its items kept; mounted again: online and watched.
  disk.unmount();
  EXPECT_TRUE(client.waitFor("/volumes", [&](const json&) {
    json v = client.volumeNamed(volume.uuid());
    return v.is_object() && v["online"] == false && v["items"] == 4;
  })) << client.get("/volumes").dump();
  disk.mount();
  EXPECT_TRUE(client.waitFor("/volumes", [&](const json&) {
    json v = client.volumeNamed(volume.uuid());
    return v.is_object() && v["online"] == true;
  })) << client.get("/volumes").dump();
  const fs::path added = folder / "later" / "q0.jpg";
  test::writeDistinctPhotos(added.parent_path(), "q", 1, 400);
  EXPECT_TRUE(test::touchUntil(added, [&] { return client.listed().contains(added.string()); }))
      << client.get("/browse").dump();
  if (kind == Disk::Kind::ext4) {
    // The same disk: the same items, and the new one.
    EXPECT_TRUE(client.waitFor("/status", [](const json& s) { return s["files"] == 5; }));
    std::map<std::string, int64_t> now = idsOf(client, files);
    EXPECT_EQ(now, ids);
  }
  agent.terminate();
  const std::string log = agent.stderrText();
  EXPECT_EQ(log.find("gagal"), std::string::npos) << log;
  EXPECT_EQ(log.find("mounted"), std::string::npos) << "no line for a fixed disk: " << log;
}

TEST(AgentDisks, AMemoryFilesystemInTheHomeFolderIsIndexedAndFollowed) {
  QUORVIN_WITH_OWN_MOUNTS([] { indexFollowAndRemount(Disk::Kind::memory); });
}

TEST(AgentDisks, ALoopMountedExt4DiskInTheHomeFolderIsIndexedAndFollowed) {
  QUORVIN_WITH_OWN_MOUNTS([] { indexFollowAndRemount(Disk::Kind::ext4); });
}

TEST(AgentDisks, AFolderRenamedUnderAWatchedFolderLeavesItsOldRowsInTheTrashUntilItComesBack) {
  QUORVIN_WITH_OWN_MOUNTS([] {
    test::Home h;
    const fs::path point = VolumeInfo::resolvedPath(h.home / "Disk");
    Disk disk(Disk::Kind::ext4, point, h.dir / "disk.img");
    const fs::path folder = point / "Photos";
    test::writeDistinctPhotos(folder / "trip" / "day1", "a", 2, 320);
    test::writeDistinctPhotos(folder / "trip", "b", 1, 336);
    test::writeDistinctPhotos(folder / "trip2", "c", 1, 352);
    const std::vector<fs::path> inTrip{folder / "trip/day1/a0.jpg", folder / "trip/day1/a1.jpg",
                                       folder / "trip/b0.jpg"};

    std::unique_ptr<test::Agent> agent = indexedAndPastThePrune(h, folder, 4);
    const Client client{h.port};
    const std::map<std::string, int64_t> ids = idsOf(client, inTrip);

    fs::rename(folder / "trip", folder / "trip_renamed");
    EXPECT_TRUE(client.waitFor("/trash", [](const json& t) { return t["results"].size() == 3; }))
        << client.get("/trash").dump();
    EXPECT_EQ(client.trashed(), (std::multiset<std::string>{"a0.jpg", "a1.jpg", "b0.jpg"}));
    EXPECT_TRUE(client.waitFor("/status", [](const json& s) { return s["files"] == 4; }));
    std::map<std::string, std::pair<int64_t, bool>> listed = client.listed();
    for (const auto& file : inTrip) EXPECT_FALSE(listed.contains(file.string())) << file;
    EXPECT_TRUE(listed.contains((folder / "trip_renamed/day1/a0.jpg").string()));
    EXPECT_TRUE(listed.contains((folder / "trip2/c0.jpg").string()));

    fs::rename(folder / "trip_renamed", folder / "trip");
    EXPECT_TRUE(client.waitFor("/browse?k=500", [&](const json&) { return idsOf(client, inTrip) == ids; }))
        << client.get("/browse").dump();
    // The old rows have left the trash by now: three there are the renamed folder's.
    EXPECT_TRUE(client.waitFor("/trash", [](const json& t) { return t["results"].size() == 3; }));
    EXPECT_EQ(client.trashed(), (std::multiset<std::string>{"a0.jpg", "a1.jpg", "b0.jpg"}))
        << "the renamed folder's rows went in turn";
    agent->terminate();
  });
}

}  // namespace
}  // namespace quorvin
