// The back-fill passes on a real catalog file, over real files, videos and
// pictures made by ffmpeg, ImageMagick and exiftool, with a stand-in for
// the whisper tool: batches, values, offline disks, refused stores and
// single-instance runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <map>
#include <semaphore>
#include <string_view>

#include "analysis/Speech.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "indexer/Indexer.h"
#include "support/CatalogFixture.h"
#include "support/IndexerAccess.h"
#include "support/TestSupport.h"

namespace quorvin {

namespace test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Access = IndexerTestAccess;
using Kind = Catalog::Kind;
using Item = Catalog::Item;

// Makes every statement of the connection fail while it lives.
class Interrupted {
 public:
  explicit Interrupted(Catalog& catalog) : db_(A::db(catalog)) {
    sqlite3_progress_handler(
        db_, 1, [](void*) { return 1; }, nullptr);
  }
  ~Interrupted() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

 private:
  sqlite3* db_;
};

class IndexerBackfill : public CatalogFixture {
 protected:
  IndexerBackfill() {
    fs::create_directories(disk);
    writeFile(disk / "keep.txt", "the disk is not empty");
    catalog.trash().upsertVolume("v1", "v1", disk.string());
    indexer->setOnCatalogChanged([this] { ++changes; });
  }
  ~IndexerBackfill() override { Access::drainAll(*indexer); }

  // Where the agent finds an item: the mount point of its volume with the
  // relative path appended; nothing for a volume without one.
  std::optional<fs::path> locate(const Item& item) {
    for (const auto& volume : catalog.trash().volumes()) {
      if (volume.uuid != item.volumeUUID) continue;
      if (!volume.mountPath) return std::nullopt;
      if (*volume.mountPath == "/") return fs::path(item.relativePath);
      return fs::path(*volume.mountPath + item.relativePath);
    }
    return std::nullopt;
  }
  Indexer::Resolve resolve() {
    return [this](const Item& item) { return locate(item); };
  }
  // A resolve function whose first call waits until release() (after it
  // signalled entered).
  Indexer::Resolve blockingOnce() {
    return [this](const Item& item) {
      if (!blocked_.exchange(true)) {
        entered_.release();
        // Past the limit the pass goes on, so that a failed test still ends.
        (void)release_.try_acquire_for(std::chrono::seconds(60));
      }
      return locate(item);
    };
  }
  void waitUntilEntered() { ASSERT_TRUE(entered_.try_acquire_for(std::chrono::seconds(60))); }
  void release() { release_.release(); }

  void drain() { Access::drainAll(*indexer); }

  // Writes after each fetch: the number of statements starting with
  // `write` that followed each statement starting with `fetch`.
  static std::vector<int> writesAfterFetches(const StatementLog& log, const std::string& fetch,
                                             const std::string& write) {
    std::vector<int> runs;
    for (const auto& s : log.statements()) {
      if (s.rfind(fetch, 0) == 0) runs.push_back(0);
      if (s.rfind(write, 0) == 0 && !runs.empty()) ++runs.back();
    }
    return runs;
  }

  fs::path video(const std::string& name, double seconds, bool audio = false) {
    fs::path file = disk / name;
    std::string d = std::to_string(seconds);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=s=64x48:r=5:d=" + d};
    if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=16000:duration=" + d});
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    if (audio) args.insert(args.end(), {"-c:a", "aac"});
    args.push_back(file.string());
    runFFmpeg(args);
    return file;
  }
  fs::path picture(const std::string& name, const std::vector<std::string>& tags) {
    fs::path file = disk / name;
    writeTaggedPicture(file, tags);
    return file;
  }
  std::string column(const std::string& name, int64_t id) {
    return texts("SELECT " + name + " FROM items WHERE id=?", {id}).at(0);
  }
  std::set<std::string> thumbs() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(catalog.thumbsDir())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path disk = dir / "disk";
  std::atomic<int> changes{0};
  std::shared_ptr<Indexer> indexer =
      Indexer::create(std::shared_ptr<Catalog>(std::shared_ptr<Catalog>(), &catalog), nullptr, nullptr);

 private:
  std::atomic<bool> blocked_{false};
  std::binary_semaphore entered_{0};
  std::binary_semaphore release_{0};
};

const std::string kHashList =
    "SELECT id,volume_uuid,rel_path,name,kind,mtime,size,duration,device,source FROM "
    "items WHERE chash='' AND id > ";

TEST_F(IndexerBackfill, HashPassFetchesInBatchesOf200AndReportsOnce) {
  auto ids = addMany(450);
  for (int i = 1; i <= 450; ++i) writeFile(disk / ("bulk" + std::to_string(i)), std::string(i, 'a' + i % 26));
  StatementLog log(catalog);
  Access::backfillHashes(*indexer, resolve());
  drain();

  EXPECT_THAT(writesAfterFetches(log, kHashList, "UPDATE items SET chash="), ElementsAre(200, 200, 50, 0));
  auto fetches = log.startingWith(kHashList);
  ASSERT_EQ(fetches.size(), 4u);
  EXPECT_EQ(fetches[0], kHashList + "0 ORDER BY id LIMIT 200");
  EXPECT_EQ(fetches[1], kHashList + std::to_string(ids[199]) + " ORDER BY id LIMIT 200");
  EXPECT_EQ(changes, 1);
  for (int i = 1; i <= 450; ++i) {
    std::string rel = "/bulk" + std::to_string(i);
    ASSERT_EQ(texts("SELECT chash FROM items WHERE rel_path=?", {rel}).at(0),
              Indexer::contentHash(disk / rel.substr(1), i))
        << rel;
  }
  // Nothing left: a second pass fetches once and reports nothing.
  Access::backfillHashes(*indexer, resolve());
  drain();
  EXPECT_EQ(log.startingWith(kHashList).size(), 5u);
  EXPECT_EQ(changes, 1);
}

TEST_F(IndexerBackfill, DurationDevicePlacePassesReadTheFiles) {
  video("clip.mp4", 2);
  writeFile(disk / "broken.mp4", "not a video");
  picture("phone.jpg", {"-Make=Apple", "-Model=iPhone 12", "-GPSLatitude=6.1754", "-GPSLatitudeRef=S",
                        "-GPSLongitude=106.8272", "-GPSLongitudeRef=E"});
  picture("plain.jpg", {});
  int64_t clip = add({.path = "/clip.mp4", .kind = Kind::video});
  int64_t broken = add({.path = "/broken.mp4", .kind = Kind::video});
  int64_t phone = add({.path = "/phone.jpg"});
  int64_t plain = add({.path = "/plain.jpg"});
  StatementLog log(catalog);
  Access::backfillDurations(*indexer, resolve());
  Access::backfillDevices(*indexer, resolve());
  Access::backfillPlaces(*indexer, resolve());
  drain();

  EXPECT_NEAR(real("SELECT duration FROM items WHERE id=?", {clip}), 2.0, 0.25);
  // Unreadable: -1, off the list, and the pass ends instead of fetching it again.
  EXPECT_EQ(real("SELECT duration FROM items WHERE id=?", {broken}), -1.0);
  EXPECT_EQ(log.startingWith("SELECT id,volume_uuid,rel_path,name,kind,mtime,size,duration,device,source FROM "
                             "items WHERE kind='video' AND duration=0")
                .size(),
            2u);

  struct Expected {
    int64_t id;
    std::string device, source, gps, place;
  };
  for (const Expected& e : std::vector<Expected>{
           {phone, "Apple iPhone 12", "phone", "-6.17540,106.82720", "Jakarta, Indonesia"},
           {plain, "", "", "", ""},
           {clip, "", "camera", "", ""},  // by its name
       }) {
    SCOPED_TRACE(e.id);
    EXPECT_EQ(column("device", e.id), e.device);
    EXPECT_EQ(column("source", e.id), e.source);
    EXPECT_EQ(column("gps", e.id), e.gps);
    EXPECT_EQ(column("place", e.id), e.place);
  }
  EXPECT_EQ(changes, 3);
}

// Disks that are not there keep their items pending, however the disk went
// away; a file missing from a disk that is there, and a remote copy, are
// marked for good.
TEST_F(IndexerBackfill, OfflineItemsStayPendingUntilTheirDiskReturns) {
  catalog.trash().upsertVolume("unplugged", "unplugged", (dir / "unplugged").string());  // mount point gone
  fs::create_directories(dir / "leftover");
  catalog.trash().upsertVolume("leftover", "leftover", (dir / "leftover").string());  // an empty mount folder
  catalog.trash().upsertVolume("offline", "offline", std::nullopt);
  catalog.trash().upsertVolume("gdrive:x", "Drive", std::nullopt);
  auto pending = [](const std::string& volume, const std::string& remote = "") {
    return ItemRow{.path = "/a.mp4", .kind = Kind::video, .volume = volume, .remote = remote};
  };
  int64_t missing = add(pending("v1"));
  int64_t unplugged = add(pending("unplugged"));
  int64_t leftover = add(pending("leftover"));
  int64_t offline = add(pending("offline"));
  int64_t remote = add(pending("gdrive:x", "drive-key"));

  auto runAll = [&] {
    Access::backfillHashes(*indexer, resolve());
    Access::backfillDurations(*indexer, resolve());
    Access::backfillDevices(*indexer, resolve());
    Access::backfillPlaces(*indexer, resolve());
    drain();
  };
  runAll();
  struct Expected {
    int64_t id;
    std::string chash;
    double duration;
    std::string source, gps;
  };
  for (const Expected& e : std::vector<Expected>{
           {missing, "-", -1, "", ""},
           {unplugged, "", 0, "?", "?"},
           {leftover, "", 0, "?", "?"},
           {offline, "", 0, "?", "?"},
           {remote, "-", -1, "", "?"},  // the import gives a remote copy its place
       }) {
    SCOPED_TRACE(e.id);
    EXPECT_EQ(column("chash", e.id), e.chash);
    EXPECT_EQ(real("SELECT duration FROM items WHERE id=?", {e.id}), e.duration);
    EXPECT_EQ(column("source", e.id), e.source);
    EXPECT_EQ(column("gps", e.id), e.gps);
  }

  // The disk comes back: the next passes fill its item in.
  disk = dir / "unplugged";
  fs::create_directories(disk);
  fs::path file = video("a.mp4", 1);
  runAll();
  EXPECT_EQ(column("chash", unplugged), Indexer::contentHash(file, 100));
  EXPECT_GT(real("SELECT duration FROM items WHERE id=?", {unplugged}), 0.5);
  EXPECT_EQ(column("source", unplugged), "");
  EXPECT_EQ(column("gps", unplugged), "");
  EXPECT_EQ(column("chash", leftover), "");
}

TEST_F(IndexerBackfill, PlacesPassMovesOnPastAPageItCannotReach) {
  catalog.trash().upsertVolume("offline", "offline", std::nullopt);
  for (int i = 0; i < 200; ++i) add({.path = "/p" + std::to_string(i) + ".jpg", .volume = "offline"});
  picture("here.jpg", {"-GPSLatitude=48.8566", "-GPSLatitudeRef=N", "-GPSLongitude=2.3522", "-GPSLongitudeRef=E"});
  int64_t here = add({.path = "/here.jpg"});
  StatementLog log(catalog);
  Access::backfillPlaces(*indexer, resolve());
  drain();

  const std::string list =
      "SELECT id,volume_uuid,rel_path,name,kind,mtime,size,duration,device,source FROM items "
      "WHERE gps='?' AND id > ";
  EXPECT_THAT(writesAfterFetches(log, list, "UPDATE items SET gps="), ElementsAre(0, 1, 0));
  EXPECT_EQ(column("gps", here), "48.85660,2.35220");
  EXPECT_EQ(column("place", here), "Paris, Île-de-France, France");
  EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE gps='?'"), 200);
  EXPECT_EQ(changes, 1);
}

// A catalog that refuses every write ends each pass after one batch instead
// of working through the whole list.
TEST_F(IndexerBackfill, PassesEndWhenEveryStoreOfABatchFails) {
  for (int i = 0; i < 250; ++i) {
    std::string name = "v" + std::to_string(i) + ".mp4";
    writeFile(disk / name, "x");
    add({.path = "/" + name, .kind = Kind::video});
  }
  failOn("UPDATE", "items", "1");
  const std::string items = "SELECT id,volume_uuid,rel_path,name,kind,mtime,size,duration,device,source FROM items";
  struct Case {
    std::string name;
    void (*pass)(Indexer&, Indexer::Resolve);
    std::string list;
  };
  for (const Case& c : std::vector<Case>{
           {"hashes", &Access::backfillHashes, items + " WHERE chash=''"},
           {"durations", &Access::backfillDurations, items + " WHERE kind='video' AND duration=0"},
           {"devices", &Access::backfillDevices, items + " WHERE source='?'"},
           {"places", &Access::backfillPlaces, items + " WHERE gps='?'"},
       }) {
    SCOPED_TRACE(c.name);
    StatementLog log(catalog);
    c.pass(*indexer, resolve());
    drain();
    EXPECT_EQ(log.startingWith(c.list).size(), 1u);
  }
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE chash='' AND duration=0 AND source='?' AND gps='?'"), 250);
}

// The whisper stand-in: run n prints "output.<n>" and exits with "status.<n>"
// (0 without one) from its folder, counting its runs in "count".
class IndexerSpeechPass : public IndexerBackfill {
 protected:
  IndexerSpeechPass() {
    writeFile(tool / "model.bin", "weights");
    writeFile(tool / "whisper-cli",
              "#!/bin/sh\n"
              "d='" +
                  tool.string() +
                  "'\n"
                  "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
                  "echo $n > \"$d/count\"\n"
                  "[ -f \"$d/output.$n\" ] && cat \"$d/output.$n\"\n"
                  "exit $(cat \"$d/status.$n\" 2>/dev/null || echo 0)\n");
    fs::permissions(tool / "whisper-cli", fs::perms::owner_all);
    auto recognizer = SpeechRecognizer::create(tool / "whisper-cli", tool / "model.bin", 1, std::chrono::seconds(20));
    EXPECT_TRUE(recognizer);
    if (recognizer) indexer->setSpeech(std::make_shared<SpeechRecognizer>(*recognizer));
    indexer->setSpeechEnabled(true);
  }
  int runs() const { return fs::exists(tool / "count") ? std::stoi(readFile(tool / "count")) : 0; }
  // A 1 s video with a tone, as an item with its duration known.
  int64_t talk(const std::string& name, double mtime) {
    if (!fs::exists(disk / "talk-template.mp4")) video("talk-template.mp4", 1, true);
    fs::copy_file(disk / "talk-template.mp4", disk / name);
    return add({.path = "/" + name, .kind = Kind::video, .mtime = mtime, .duration = 1});
  }

  fs::path tool = dir / "tool";
  const std::string list =
      "SELECT id,volume_uuid,rel_path,name,kind,mtime,size,duration,device,source FROM items "
      "WHERE kind='video' AND speech=''";
};

TEST_F(IndexerSpeechPass, TranscribesNewestFirstAndStoresFailuresAsHeardNothing) {
  catalog.trash().upsertVolume("offline", "offline", std::nullopt);
  catalog.trash().upsertVolume("gdrive:x", "Drive", std::nullopt);
  int64_t oldest = talk("old.mp4", 100);
  int64_t failing = talk("fail.mp4", 200);
  int64_t newest = talk("new.mp4", 300);
  int64_t silent = talk("silent.mp4", 50);
  video("mute.mp4", 1);
  int64_t mute = add({.path = "/mute.mp4", .kind = Kind::video, .mtime = 250, .duration = 1});
  int64_t offline = add({.path = "/x.mp4", .kind = Kind::video, .volume = "offline", .mtime = 400, .duration = 1});
  int64_t remote =
      add({.path = "/y.mp4", .kind = Kind::video, .volume = "gdrive:x", .mtime = 10, .duration = 1, .remote = "key"});
  int64_t noDuration = add({.path = "/z.mp4", .kind = Kind::video, .mtime = 500, .duration = 0});
  // Newest first: new (run 1), fail (run 2), old (run 3), silent (run 4);
  // the mute video needs no run.
  writeFile(tool / "output.1", " Halo, DUNIA halo!\n");
  writeFile(tool / "status.2", "1");
  writeFile(tool / "output.3", "selamat pagi\n");

  indexer->transcribePending(resolve());
  drain();
  EXPECT_EQ(runs(), 4);
  struct Expected {
    int64_t id;
    std::string speech;
  };
  for (const Expected& e : std::vector<Expected>{{newest, "halo dunia"},
                                                 {failing, "-"},
                                                 {oldest, "selamat pagi"},
                                                 {silent, "-"},
                                                 {mute, "-"},
                                                 {offline, ""},
                                                 {remote, "-"},
                                                 {noDuration, ""}}) {
    EXPECT_EQ(column("speech", e.id), e.speech) << e.id;
  }
  EXPECT_EQ(changes, 5);  // one per transcribed video, the failed one included

  // A later run, in this process or the next, leaves the failed video alone.
  indexer->transcribePending(resolve());
  drain();
  EXPECT_EQ(runs(), 4);
  EXPECT_EQ(column("speech", failing), "-");
  EXPECT_FALSE(Access::speechRunning(*indexer));
}

TEST_F(IndexerSpeechPass, AToolOrModelGoneSinceTheStartLeavesVideosPending) {
  const int64_t a = talk("a.mp4", 100);
  for (const char* gone : {"whisper-cli", "model.bin"}) {
    SCOPED_TRACE(gone);
    const std::string kept = readFile(tool / gone);
    fs::remove(tool / gone);
    indexer->transcribePending(resolve());
    drain();
    EXPECT_EQ(runs(), 0);
    EXPECT_EQ(column("speech", a), "");
    EXPECT_FALSE(Access::speechRunning(*indexer));
    writeFile(tool / gone, kept);
    fs::permissions(tool / gone, fs::perms::owner_all);
  }
  // Back again: the video is heard.
  writeFile(tool / "output.1", "kembali\n");
  indexer->transcribePending(resolve());
  drain();
  EXPECT_EQ(column("speech", a), "kembali");
}

TEST_F(IndexerSpeechPass, RunsOnceAtATimeAndStopsWhenSwitchedOff) {
  talk("a.mp4", 100);
  talk("b.mp4", 200);
  {
    StatementLog log(catalog);
    indexer->transcribePending(blockingOnce());
    waitUntilEntered();
    EXPECT_TRUE(Access::speechRunning(*indexer));
    indexer->transcribePending(resolve());  // no second run
    release();
    drain();
    EXPECT_EQ(runs(), 2);
    EXPECT_EQ(log.startingWith(list).size(), 2u);  // one batch and the empty fetch
  }
  EXPECT_FALSE(Access::speechRunning(*indexer));

  // Switched off while a run waits: it stops before the next video.
  int64_t c = talk("c.mp4", 300);
  Indexer::Resolve pause = [this, plain = resolve()](const Item& item) {
    indexer->setSpeechEnabled(false);
    return plain(item);
  };
  indexer->transcribePending(pause);
  drain();
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(column("speech", c), "");
  EXPECT_FALSE(Access::speechRunning(*indexer));
  // Off, or without a recognizer: nothing starts.
  indexer->transcribePending(resolve());
  drain();
  indexer->setSpeechEnabled(true);
  indexer->setSpeech(nullptr);
  indexer->transcribePending(resolve());
  drain();
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(column("speech", c), "");
}

TEST_F(IndexerSpeechPass, EndsOnFailedStoresAndFailedFetchesAndCanRunAgain) {
  for (int i = 0; i < 7; ++i) talk("v" + std::to_string(i) + ".mp4", 100 + i);
  {
    std::string trigger = failOn("UPDATE", "items", "1");
    StatementLog log(catalog);
    indexer->transcribePending(resolve());
    drain();
    EXPECT_EQ(log.startingWith(list).size(), 1u);  // the first batch only
    EXPECT_EQ(runs(), 5);
    A::exec(catalog, "DROP TRIGGER " + trigger);
  }
  EXPECT_FALSE(Access::speechRunning(*indexer));
  {
    Interrupted interrupted(catalog);
    indexer->transcribePending(resolve());
    drain();
  }
  EXPECT_FALSE(Access::speechRunning(*indexer));
  EXPECT_EQ(runs(), 5);
  indexer->transcribePending(resolve());
  drain();
  EXPECT_EQ(runs(), 12);
  EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE speech='-'"), 7);
}

class IndexerPreviewPass : public IndexerBackfill {
 protected:
  // A video item with frames stored at the given positions.
  int64_t withFrames(const std::string& name, const std::vector<double>& positions, double mtime,
                     const std::string& volume = "v1") {
    std::vector<Catalog::FrameInput> frames;
    for (double ts : positions) frames.push_back({ts, {1, 0, 0, 0}});
    return catalog.items().upsertItem({volume, "/" + name, Kind::video, mtime, 1, frames, "", "", 8, "", "?"});
  }
  std::set<std::string> previewsOf(int64_t id) const { return filesOf(id, ".jpg"); }
  // The marks of videos whose previews could not be made.
  std::set<std::string> marksOf(int64_t id) const { return filesOf(id, ".unmade"); }
  std::set<std::string> filesOf(int64_t id, std::string_view ending) const {
    std::set<std::string> names;
    for (const auto& name : thumbs()) {
      if (name.rfind(std::to_string(id) + ".", 0) == 0 && name.ends_with(ending)) names.insert(name);
    }
    return names;
  }
  static std::string name(int64_t id, const std::string& t) { return std::to_string(id) + "." + t + ".jpg"; }
};

TEST_F(IndexerPreviewPass, WritesSpreadFramesAndReportsOnlyWhenItWrote) {
  video("eight.mp4", 8);
  fs::copy_file(disk / "eight.mp4", disk / "two.mp4");
  fs::copy_file(disk / "eight.mp4", disk / "done.mp4");
  writeFile(disk / "broken.mp4", "not a video");
  catalog.trash().upsertVolume("offline", "offline", std::nullopt);
  int64_t eight = withFrames("eight.mp4", {0, 1, 2, 3, 4, 5, 6, 7}, 10);
  int64_t two = withFrames("two.mp4", {-0.5, 2.25}, 20);
  int64_t done = withFrames("done.mp4", {0, 1, 2, 3}, 30);
  writeFile(catalog.thumbsDir() / name(done, "5"), "already there");
  int64_t none = withFrames("none.mp4", {}, 40);
  int64_t offline = withFrames("x.mp4", {1}, 50, "offline");
  int64_t broken = withFrames("broken.mp4", {1, 2}, 60);

  indexer->backfillPreviewFrames(resolve());
  drain();
  EXPECT_THAT(previewsOf(eight),
              UnorderedElementsAre(name(eight, "10"), name(eight, "30"), name(eight, "50"), name(eight, "70")));
  // Positions as stored: a negative one is grabbed at 0 but keeps its name.
  EXPECT_THAT(previewsOf(two), UnorderedElementsAre(name(two, "-5"), name(two, "22")));
  EXPECT_THAT(previewsOf(done), ElementsAre(name(done, "5")));
  for (int64_t id : {none, offline, broken}) EXPECT_TRUE(previewsOf(id).empty()) << id;
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(Access::previewRunning(*indexer));
  // The file that is there and gives no frame is marked; the missing and
  // the offline ones may come back and are not.
  EXPECT_EQ(marksOf(broken).size(), 1u);
  for (int64_t id : {eight, two, done, none, offline}) EXPECT_TRUE(marksOf(id).empty()) << id;

  // Nothing left that can be written: no change is reported.
  auto before = thumbs();
  indexer->backfillPreviewFrames(resolve());
  drain();
  EXPECT_EQ(thumbs(), before);
  EXPECT_EQ(changes, 1);

  // A marked version of a file is not tried again, even when it would give frames now.
  fs::copy_file(disk / "eight.mp4", disk / "broken.mp4", fs::copy_options::overwrite_existing);
  indexer->backfillPreviewFrames(resolve());
  drain();
  EXPECT_TRUE(previewsOf(broken).empty());
  EXPECT_EQ(thumbs(), before);
}

TEST_F(IndexerPreviewPass, RunsOnceAtATimeAndClearsItsFlagOnEveryEnd) {
  video("a.mp4", 2);
  int64_t a = withFrames("a.mp4", {0.5, 1.5}, 10);
  const std::string list =
      "SELECT id,volume_uuid,rel_path,name,kind,mtime,size,duration,device,source FROM items "
      "WHERE kind='video' AND gone_at IS NULL";
  {
    StatementLog log(catalog);
    indexer->backfillPreviewFrames(blockingOnce());
    waitUntilEntered();
    EXPECT_TRUE(Access::previewRunning(*indexer));
    indexer->backfillPreviewFrames(resolve());
    indexer->backfillPreviewFrames(resolve());
    release();
    drain();
    EXPECT_EQ(log.startingWith(list).size(), 1u);
  }
  EXPECT_EQ(previewsOf(a).size(), 2u);
  EXPECT_FALSE(Access::previewRunning(*indexer));
  {
    Interrupted interrupted(catalog);
    indexer->backfillPreviewFrames(resolve());
    drain();
  }
  EXPECT_FALSE(Access::previewRunning(*indexer));
  // A resolve function that throws skips the video.
  int64_t b = withFrames("b.mp4", {1}, 20);
  fs::copy_file(disk / "a.mp4", disk / "b.mp4");
  indexer->backfillPreviewFrames([](const Item&) -> std::optional<fs::path> { throw std::runtime_error("no"); });
  drain();
  EXPECT_TRUE(previewsOf(b).empty());
  EXPECT_FALSE(Access::previewRunning(*indexer));
  indexer->backfillPreviewFrames(resolve());
  drain();
  EXPECT_EQ(previewsOf(b).size(), 1u);
}

}  // namespace
}  // namespace test
}  // namespace quorvin
