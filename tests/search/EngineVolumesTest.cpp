// The engine's volume cache, vanished files, the trash, forgetting volumes,
// exclusions and watched folders, on real files of a folder of this
// machine's own volumes and on a disk mounted in a namespace of the test.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "indexer/VolumeInfo.h"
#include "search/Engine.h"
#include "search/EngineTrash.h"
#include "search/EngineVolumes.h"
#include "support/CatalogFixture.h"
#include "support/EngineFixture.h"
#include "support/IndexerAccess.h"
#include "support/IndexerFixture.h"
#include "support/OwnNamespaces.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using A = CatalogTestAccess;
using test::mtimeOf;
using test::now;
using test::setMtime;

constexpr double kDay = 86'400;

// Told from the row in items: live has no gone_at, trashed has one, and deleted has no row left.
enum class State { live, trashed, deleted };

// An item of the volume at the path, with one frame in the index and a thumbnail.
int64_t addItem(Engine& engine, const std::string& volumeUUID, const std::string& relativePath, int64_t size,
                double mtime) {
  Catalog& catalog = engine.catalog();
  int64_t id = catalog.items().upsertItem(
      {volumeUUID, relativePath, Catalog::Kind::photo, mtime, size, {{-1, test::axisEmbedding(1)}}, "", "", 0, "", ""});
  // The index is held apart from the catalog and does not learn of the new rows by itself, so the
  // stored frames are read back and appended here.
  engine.index().append(id, catalog.items().frames(id));
  test::writeFile(catalog.thumbsDir() / (std::to_string(id) + ".jpg"), "jpeg");
  return id;
}

// Writes gone_at directly to give the item an age of the test's choosing. The vector index is left
// as it is, so a test that needs the trashed item out of the index removes it there itself.
void trash(Engine& engine, int64_t id, double trashedAt) {
  A::run(engine.catalog(), "UPDATE items SET gone_at=? WHERE id=?", {trashedAt, id});
}

State state(Engine& engine, int64_t id) {
  auto rows = A::query(engine.catalog(), "SELECT gone_at IS NULL FROM items WHERE id=?", {id},
                       [](const A::Row& r) { return r.flag(0); });
  if (rows.empty()) return State::deleted;
  return rows[0] ? State::live : State::trashed;
}

// An engine whose catalog knows the volume that holds a temporary folder of
// files, with the user's trash in a folder of its own.
class EngineVolumes : public ::testing::Test {
 protected:
  // The order counts: the trash folder exists and the volume is known to the catalog before the
  // engine is asked to refresh, which fills the cache the tests work on. Skipping here also skips
  // the test's body, so the bodies may use volume without checking it.
  void SetUp() override {
    volume = test::userVolumeHolding(files.path());
    if (!volume) GTEST_SKIP() << "the temporary folder lies on no user volume";
    fs::create_directories(userTrash());
    engine = test::makeEngine(data / "catalog.sqlite");
    catalog().trash().upsertVolume(volume->uuid(), volume->name(), volume->mountPath().string());
    engine->volumes().refreshVolumes();
  }

  Catalog& catalog() { return engine->catalog(); }
  // Where the freedesktop layout puts trashed files under XDG_DATA_HOME. The fixture points that
  // variable at a folder of its own, so the real user's trash plays no part.
  fs::path userTrash() const { return dataHome / "Trash" / "files"; }

  int64_t addItem(const std::string& volumeUUID, const std::string& relativePath, int64_t size, double mtime) {
    return quorvin::addItem(*engine, volumeUUID, relativePath, size, mtime);
  }
  // A file of the folder with its item.
  int64_t addFile(const std::string& name, int64_t size = 10) {
    fs::path file = files / name;
    test::writeFile(file, std::string(static_cast<size_t>(size), 'x'));
    // Size and time are those of the real file, so a later purge finds it unchanged unless a test
    // alters it.
    return addItem(volume->uuid(), volume->relativePath(file), size, mtimeOf(file));
  }
  // n empty files f1 … fn in a folder, and their items.
  void addMany(const std::string& folder, int n) { test::addEmptyFiles(catalog(), *volume, files / folder, n); }
  void trash(int64_t id, double trashedAt) { quorvin::trash(*engine, id, trashedAt); }
  State state(int64_t id) { return quorvin::state(*engine, id); }
  // The items that have rows in the vector index.
  std::set<int64_t> indexed() {
    std::set<int64_t> ids;
    // The scores do not matter here: an entry's key is an item id, and the set of keys tells which
    // items have rows.
    for (const auto& entry : engine->index().groupScores({{test::axisEmbedding(1)}})) ids.insert(entry.first);
    return ids;
  }
  bool hasThumbnail(int64_t id) { return fs::exists(catalog().thumbsDir() / (std::to_string(id) + ".jpg")); }

  test::TempDir files;
  test::TempDir data;
  test::TempDir home;
  fs::path dataHome = home / "share";
  // Members are built in this order: home before dataHome, and the variable is set before SetUp
  // makes the engine. The engine comes last and so is destroyed first, while the folders and the
  // variable are still there.
  test::ScopedEnv xdg{"XDG_DATA_HOME", dataHome.c_str()};
  std::optional<VolumeInfo> volume;
  std::shared_ptr<Engine> engine;
};

TEST_F(EngineVolumes, RefreshKeepsWhatIsMountedHoldsItemsOrIsRemote) {
  // The catalog still has an old mount path for the mounted volume.
  catalog().trash().upsertVolume(volume->uuid(), "b-here", "/old/place");
  catalog().trash().upsertVolume("disk-offline", "a-offline", "/media/nobody/disk-offline");
  addItem("disk-offline", "/p.jpg", 10, 1);
  catalog().trash().upsertVolume("disk-empty", "c-empty", std::nullopt);
  // A trashed item does not hold its volume. With no live item and no mount the volume's row goes,
  // and the trashed item goes with it at once, without waiting for its time in the trash to run
  // out.
  int64_t trashedOnly = addItem("disk-empty", "/t.jpg", 10, 1);
  catalog().trash().markTrashed({trashedOnly});
  // Kept with neither items nor a mount, being remote.
  catalog().trash().upsertVolume("gdrive:ana", "D-drive", std::nullopt);

  engine->volumes().refreshVolumes();
  std::vector<std::pair<std::string, std::optional<std::string>>> listed;
  for (const auto& v : engine->volumes().volumes()) listed.emplace_back(v.name, v.mountPath);
  // By name, upper case first; where mounted now, not where the catalog says.
  EXPECT_EQ(listed,
            (std::vector<std::pair<std::string, std::optional<std::string>>>{
                {"D-drive", std::nullopt}, {"a-offline", std::nullopt}, {"b-here", volume->mountPath().string()}}));
  std::set<std::string> stored;
  for (const auto& v : catalog().trash().volumes()) stored.insert(v.uuid);
  EXPECT_EQ(stored, (std::set<std::string>{volume->uuid(), "disk-offline", "gdrive:ana"}));
  EXPECT_EQ(state(trashedOnly), State::deleted);
}

TEST_F(EngineVolumes, PruneMovesVanishedFilesToTheTrash) {
  int64_t kept = addFile("kept.jpg");
  int64_t binned = addFile("binned.jpg", 7);
  int64_t erased = addFile("erased.jpg");
  // The user put one in the trash and deleted the other for good.
  fs::rename(files / "binned.jpg", userTrash() / "binned.jpg");
  fs::remove(files / "erased.jpg");

  // Three files looked at and two removed, where removed covers both outcomes: the item whose file
  // is found in the user's trash keeps its row as trashed, the other loses it.
  EXPECT_EQ(engine->trash().pruneMissing(), (Engine::Trash::PruneCounts{3, 2}));
  EXPECT_EQ(state(kept), State::live);
  EXPECT_EQ(state(binned), State::trashed);
  EXPECT_EQ(state(erased), State::deleted);
  EXPECT_EQ(indexed(), std::set<int64_t>{kept});
  // The thumbnail lives as long as the row, so an item in the trash still has its picture although
  // its index rows are gone.
  EXPECT_TRUE(hasThumbnail(binned));
  EXPECT_FALSE(hasThumbnail(erased));
}

TEST_F(EngineVolumes, AFileThatCannotBeLookedAtCountsAsPresent) {
  // A folder that is a link to itself: looking below it fails, but not with
  // "no such file".
  fs::create_directory_symlink("loop", files / "loop");
  const fs::path file = files / "loop" / "a.jpg";
  int64_t unreachable = addItem(volume->uuid(), volume->relativePath(file), 10, 1);
  struct stat st {};
  // lstat leaves just the last part of a path unresolved. The loop comes before that part, so the
  // call fails with ELOOP, while a file that is gone gives ENOENT. Taking the first for the second
  // would drop an item whose file may still exist.
  ASSERT_NE(::lstat(file.c_str(), &st), 0);
  ASSERT_EQ(errno, ELOOP);
  EXPECT_EQ(engine->trash().pruneMissing(), (Engine::Trash::PruneCounts{1, 0}));
  EXPECT_EQ(state(unreachable), State::live);
}

TEST_F(EngineVolumes, AVolumeThatLostMostOfItsFilesAtOnceIsLeftAlone) {
  struct Case {
    int files;
    int missing;
    bool moved;
  };
  // A volume that lost half its files is still pruned, one that lost more is not: 250 of 500 go,
  // but with 251 of 500 or 600 of 1000 missing nothing is removed. The share alone does not
  // decide, as an earlier test removes two files of three.
  const Case cases[] = {{1000, 200, true}, {1000, 201, true}, {1000, 600, false}, {500, 250, true}, {500, 251, false}};
  int round = 0;
  for (const auto& c : cases) {
    A::run(catalog(), "DELETE FROM items", {});
    std::string folder = "round" + std::to_string(++round);
    addMany(folder, c.files);
    for (int i = 1; i <= c.missing; ++i) fs::remove(files / folder / ("f" + std::to_string(i)));
    auto counts = engine->trash().pruneMissing();
    EXPECT_EQ(counts.checked, c.files) << c.files << "/" << c.missing;
    EXPECT_EQ(counts.removed, c.moved ? c.missing : 0) << c.files << "/" << c.missing;
  }
}

TEST_F(EngineVolumes, AVolumeWhoseMountPointDoesNotHoldItIsNeitherPrunedNorPurgedByItsFiles) {
  fs::create_directories(files / "empty-disk");
  int64_t here = addFile("here.jpg");
  int64_t vanished = addFile("vanished.jpg");
  fs::remove(files / "vanished.jpg");
  // A disk whose mount point is gone, and one whose mount point is now a
  // plain folder of another volume: neither holds the files listed for it.
  catalog().trash().upsertVolume("disk-gone", "gone", std::nullopt);
  catalog().trash().upsertVolume("disk-stale", "stale", std::nullopt);
  int64_t onGone = addItem("disk-gone", "/a.jpg", 10, 1);
  int64_t onStale = addItem("disk-stale", "/b.jpg", 10, 1);
  int64_t recentlyTrashed = addItem("disk-stale", "/c.jpg", 10, 1);
  int64_t longTrashed = addItem("disk-gone", "/d.jpg", 10, 1);
  trash(recentlyTrashed, now() - 60);
  trash(longTrashed, now() - 31 * kDay);
  // A file of the same size where the stale disk's item was: not its file.
  test::writeFile(files / "empty-disk" / "c.jpg", std::string(10, 'x'));
  // A refresh would work out for itself where the volumes are mounted, so the outdated mount paths
  // are put into the cache by hand.
  auto cached = engine->volumes().volumes();
  cached.push_back({"disk-gone", "gone", "/nonexistent/quorvin/disk-gone", 0, 2});
  cached.push_back({"disk-stale", "stale", (files / "empty-disk").string(), 0, 1});
  EngineTestAccess::setVolumeCache(*engine, cached);

  // The two checked are the files of the fixture's own volume. The items of the other two volumes
  // are not counted at all, not even as checked.
  EXPECT_EQ(engine->trash().pruneMissing(), (Engine::Trash::PruneCounts{2, 1}));
  EXPECT_EQ(state(here), State::live);
  EXPECT_EQ(state(vanished), State::deleted);
  EXPECT_EQ(state(onGone), State::live);
  EXPECT_EQ(state(onStale), State::live);
  // Only the age rule applies to what their trash holds.
  EXPECT_EQ(state(recentlyTrashed), State::trashed);
  // Gone after the prune alone, which shows that pruneMissing() also clears out the trash by age;
  // the purge that follows finds nothing left to do.
  EXPECT_EQ(state(longTrashed), State::deleted);
  EXPECT_EQ(engine->trash().purgeTrash(), (Engine::Trash::PurgeCounts{0, 0}));
}

TEST(EngineVolumesOnADisk, ADiskUnmountedSinceTheLastRefreshKeepsItsCatalog) {
  // The body mounts and unmounts file systems, so it runs in namespaces of its own, where that
  // does not touch the machine's mounts.
  QUORVIN_IN_OWN_NAMESPACES([] {
    // A private /media of this namespace with one disk on it.
    const char* top = fs::is_directory("/media") ? "/media" : "/mnt";
    ASSERT_EQ(::mount("tmpfs", top, "tmpfs", 0, nullptr), 0);
    const fs::path point = fs::path(top) / "ana" / "CAM";
    fs::create_directories(point);
    ASSERT_EQ(::mount("/dev/quorvin-cam", point.c_str(), "tmpfs", 0, nullptr), 0);
    auto disk = VolumeInfo::forPath(point);
    ASSERT_TRUE(disk.has_value());
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) test::writeFile(point / name, std::string(10, 'x'));

    // Everything made here, in the namespace's own process.
    test::TempDir data;
    auto engine = test::makeEngine(data / "catalog.sqlite");
    engine->catalog().trash().upsertVolume(disk->uuid(), disk->name(), point.string());
    auto item = [&](const char* name) {
      return addItem(*engine, disk->uuid(), std::string("/") + name, 10, mtimeOf(point / name));
    };
    int64_t a = item("a.jpg"), b = item("b.jpg"), c = item("c.jpg");
    engine->volumes().refreshVolumes();
    ASSERT_EQ(engine->volumes().volumes().at(0).mountPath, point.string());

    // Mounted: a file deleted from the disk goes.
    fs::remove(point / "b.jpg");
    EXPECT_EQ(engine->trash().pruneMissing(), (Engine::Trash::PruneCounts{3, 1}));
    EXPECT_EQ(state(*engine, b), State::deleted);
    // Its file is still on the disk, unchanged. A purge that could see the disk would bring the
    // item back, so its staying trashed below shows that the disk was left out.
    trash(*engine, c, now() - 60);

    // Unmounted without the engine being told: the empty mount point says
    // nothing about the disk's files, nor does the place once it is gone.
    ASSERT_EQ(::umount(point.c_str()), 0);
    // The cache still names the mount point, as no refresh has run. The prune has to find out for
    // itself that the folder there no longer belongs to the disk, or item a would be deleted as
    // vanished.
    EXPECT_EQ(engine->trash().pruneMissing(), (Engine::Trash::PruneCounts{0, 0}));
    fs::remove(point);
    EXPECT_EQ(engine->trash().pruneMissing(), (Engine::Trash::PruneCounts{0, 0}));
    EXPECT_EQ(engine->trash().purgeTrash(), (Engine::Trash::PurgeCounts{0, 0}));
    EXPECT_EQ(state(*engine, a), State::live);
    EXPECT_EQ(state(*engine, c), State::trashed);
  });
}

TEST(EngineVolumesOnADisk, AFixedDiskIsListedAndKeepsItsRowWhileAFolderOnItIsWatched) {
  QUORVIN_IN_OWN_NAMESPACES([] {
    test::TempDir dir;
    // Resolved first, so that the comparison with mountPath() below does not fail over a symbolic
    // link in the temporary folder's path.
    const fs::path point = VolumeInfo::resolvedPath(dir / "home" / "ana" / "Scratch");
    fs::create_directories(point);
    ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, nullptr), 0);
    auto disk = VolumeInfo::forPath(point / "Photos");
    ASSERT_TRUE(disk.has_value());
    ASSERT_EQ(disk->mountPath(), point);
    test::TempDir data;
    auto engine = test::makeEngine(data / "catalog.sqlite");
    auto listed = [&]() -> std::optional<Catalog::Volume> {
      for (const auto& v : engine->volumes().volumes()) {
        if (v.uuid == disk->uuid()) return v;
      }
      return std::nullopt;
    };

    // Scanned while empty, yet listed and online.
    engine->volumes().watch(point);
    // Watching starts a scan. The scan and the watch's own work have to finish before the refresh,
    // whose result would otherwise depend on their timing.
    test::waitIdle(engine->indexer());
    EngineTestAccess::settleWatches(*engine);
    engine->volumes().refreshVolumes();
    ASSERT_TRUE(listed().has_value());
    EXPECT_EQ(listed()->mountPath, point.string());

    // Unmounted and empty, but watched: kept, offline; unwatched: gone.
    ASSERT_EQ(::umount(point.c_str()), 0);
    // With no items and no mount, the watched folder is the one reason left to keep the row, and
    // unwatching then takes that away.
    engine->volumes().refreshVolumes();
    ASSERT_TRUE(listed().has_value());
    EXPECT_EQ(listed()->mountPath, std::nullopt);
    engine->volumes().unwatch(point);
    engine->volumes().refreshVolumes();
    EXPECT_FALSE(listed().has_value());
    EXPECT_TRUE(engine->catalog().trash().volumes().empty());
  });
}

TEST_F(EngineVolumes, PurgeRestoresReturnedFilesAndPurgesReplacedOrLostOnes) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> change;
    double trashedDaysAgo;
    State after;
  };
  const fs::path trashFolder = userTrash();
  // The files hold 10 bytes and the text "another size" 12. A file of the same name in the user's
  // trash keeps its item even when the size differs, but not past the month; a file back at its
  // old path must match in both size and time.
  const Case cases[] = {
      {"back unchanged", [](const fs::path&) {}, 1, State::live},
      {"back with another size", [](const fs::path& f) { test::writeFile(f, "longer than before"); }, 1,
       State::deleted},
      {"back with another time", [](const fs::path& f) { setMtime(f, mtimeOf(f) + 5); }, 1, State::deleted},
      {"in the user's trash", [&](const fs::path& f) { fs::rename(f, trashFolder / f.filename()); }, 1, State::trashed},
      {"in the trash with another size",
       [&](const fs::path& f) {
         fs::remove(f);
         test::writeFile(trashFolder / f.filename(), "another size");
       },
       1, State::trashed},
      {"in the trash with another size for a month",
       [&](const fs::path& f) {
         fs::remove(f);
         test::writeFile(trashFolder / f.filename(), "another size");
       },
       31, State::deleted},
      {"gone for good", [](const fs::path& f) { fs::remove(f); }, 1, State::deleted},
  };
  std::vector<int64_t> ids;
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "file" + std::to_string(++n) + ".jpg";
    int64_t id = addFile(name);
    // A prune takes a trashed item out of the index, which trash() does not do. Without this line
    // the check at the end could not tell a row put back by the purge from one that had stayed.
    engine->index().remove(id);
    trash(id, now() - c.trashedDaysAgo * kDay);
    c.change(files / name);
    ids.push_back(id);
  }
  catalog().trash().upsertVolume("disk-offline", "offline", std::nullopt);
  int64_t lastDay = addItem("disk-offline", "/kept.jpg", 10, 1);
  int64_t pastMonth = addItem("disk-offline", "/old.jpg", 10, 1);
  engine->index().remove(lastDay);
  engine->index().remove(pastMonth);
  // One minute on either side of the keeping time. Their disk is not mounted, so age alone
  // decides.
  trash(lastDay, now() - Engine::Trash::kTrashKeepSeconds + 60);
  trash(pastMonth, now() - Engine::Trash::kTrashKeepSeconds - 60);

  // The one restored is the first case. The five purged are the two changed files, the one in the
  // trash for a month, the one gone for good and the item past its month on the offline disk.
  EXPECT_EQ(engine->trash().purgeTrash(), (Engine::Trash::PurgeCounts{1, 5}));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(state(ids[i]), cases[i].after) << cases[i].name;
    EXPECT_EQ(hasThumbnail(ids[i]), cases[i].after != State::deleted) << cases[i].name;
  }
  EXPECT_EQ(state(lastDay), State::trashed);
  EXPECT_EQ(state(pastMonth), State::deleted);
  // The restored file is searchable again.
  EXPECT_EQ(indexed(), std::set<int64_t>{ids[0]});
}

TEST_F(EngineVolumes, OverlappingPrunesBringEachReturnedFileBackIntoTheIndexOnce) {
  // Files back where they were, their items in the trash and out of the index.
  constexpr int kFiles = 400;
  addMany("back", kFiles);
  for (int i = 1; i <= kFiles; ++i) setMtime(files / "back" / ("f" + std::to_string(i)), 0);
  // The test counts rows and does not search, so zeros of the byte length of a real embedding will
  // do. These rows go to the catalog alone; the index stays empty until something is restored.
  A::run(catalog(), "INSERT INTO frames(item_id, ts, emb) SELECT id, -1, zeroblob(?) FROM items",
         {static_cast<int64_t>(test::axisEmbedding(1).size() * sizeof(float))});
  A::run(catalog(), "UPDATE items SET gone_at=?", {now() - 3600});
  ASSERT_EQ(engine->index().count(), 0);

  // The hourly, early and mount prunes, and purges of their own, all at once.
  constexpr int kJobs = 6;
  std::latch start(kJobs);
  std::atomic<int64_t> restored{0};
  std::vector<std::thread> jobs;
  for (int j = 0; j < kJobs; ++j) {
    jobs.emplace_back([&, j] {
      start.arrive_and_wait();
      // Three threads prune and three purge. The prunes restore files too, but what they restore
      // is not added up, so the sum may fall short of 400 and is checked as an upper bound.
      if (j % 2 == 0) {
        engine->trash().pruneMissing();
      } else {
        restored += engine->trash().purgeTrash().restored;
      }
    });
  }
  for (auto& job : jobs) job.join();

  EXPECT_EQ(A::count(catalog(), "SELECT COUNT(*) FROM items WHERE gone_at IS NULL"), kFiles);
  EXPECT_EQ(engine->index().count(), kFiles) << "one row per item, however many prunes restored it";
  EXPECT_LE(restored.load(), kFiles) << "each item is counted by the one purge that restored it";
}

TEST_F(EngineVolumes, TheIndexAndThumbnailsChangeOnlyWithWhatTheCatalogDid) {
  const int64_t vanished = addFile("vanished.jpg");
  const int64_t back = addFile("back.jpg");
  const int64_t lost = addFile("lost.jpg");
  fs::remove(files / "vanished.jpg");
  fs::remove(files / "lost.jpg");
  for (int64_t id : {back, lost}) {
    engine->index().remove(id);
    trash(id, now() - kDay);
  }
  // The catalog refuses to move items to or from the trash, and to delete them.
  A::exec(catalog(),
          "CREATE TRIGGER no_trash BEFORE UPDATE OF gone_at ON items BEGIN SELECT RAISE(ABORT, 'refused'); END;"
          "CREATE TRIGGER no_delete BEFORE DELETE ON items BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // When the catalog refuses, the counts stay 0 and nothing is thrown. Nothing else may change
  // either: an index row removed ahead of a refused update would leave a live item that no search
  // finds.
  EXPECT_EQ(engine->trash().pruneMissing(), (Engine::Trash::PruneCounts{1, 0}));
  EXPECT_EQ(engine->trash().purgeTrash(), (Engine::Trash::PurgeCounts{0, 0}));
  EXPECT_EQ(engine->trash().emptyTrash(), 0);
  EXPECT_EQ(state(vanished), State::live);
  EXPECT_EQ(state(back), State::trashed);
  EXPECT_EQ(state(lost), State::trashed);
  EXPECT_EQ(indexed(), std::set<int64_t>{vanished}) << "live rows stay searchable, trashed ones stay out";
  for (int64_t id : {vanished, back, lost}) EXPECT_TRUE(hasThumbnail(id)) << id;

  A::exec(catalog(), "DROP TRIGGER no_trash; DROP TRIGGER no_delete");
  EXPECT_EQ(engine->trash().purgeTrash(), (Engine::Trash::PurgeCounts{1, 1}));
  EXPECT_EQ(indexed(), (std::set<int64_t>{vanished, back}));
  EXPECT_FALSE(hasThumbnail(lost));
  EXPECT_EQ(engine->trash().pruneMissing(), (Engine::Trash::PruneCounts{2, 1}));
  EXPECT_EQ(indexed(), std::set<int64_t>{back});
  EXPECT_EQ(state(vanished), State::deleted);
}

TEST_F(EngineVolumes, TheTrashIsListedMostRecentlyGoneFirstAndEmptied) {
  int64_t older = addFile("older.jpg");
  int64_t newer = addFile("newer.jpg");
  int64_t live = addFile("live.jpg");
  trash(older, 1'700'000'000);
  trash(newer, 1'700'000'100);

  auto ids = [](const std::vector<Engine::Result>& results) {
    std::vector<int64_t> out;
    for (const auto& r : results) out.push_back(r.item.id);
    return out;
  };
  auto all = engine->trash().trashed(500);
  ASSERT_EQ(ids(all), (std::vector<int64_t>{newer, older}));
  for (const auto& r : all) {
    EXPECT_EQ(r.ts, -1);
    EXPECT_EQ(r.score, std::nullopt);
    EXPECT_EQ(r.z, std::nullopt);
    EXPECT_EQ(r.copies, 1);
    EXPECT_FALSE(r.byName || r.byPerson);
    ASSERT_TRUE(r.volume.has_value());
    EXPECT_EQ(r.volume->uuid, volume->uuid());
  }
  // Zero and negative limits give an empty list and the largest value gives both items. A negative
  // LIMIT in SQLite means no limit, so passing -3 on as it is would list the whole trash.
  const std::pair<int64_t, size_t> limits[] = {{1, 1}, {0, 0}, {-3, 0}, {INT64_MAX, 2}, {INT64_MIN, 0}};
  for (const auto& [limit, count] : limits) EXPECT_EQ(engine->trash().trashed(limit).size(), count) << limit;

  EXPECT_EQ(engine->trash().trashedDates(),
            (std::unordered_map<int64_t, double>{{older, 1'700'000'000}, {newer, 1'700'000'100}}));
  EXPECT_EQ(engine->trash().emptyTrash(), 2);
  EXPECT_EQ(state(older), State::deleted);
  EXPECT_EQ(state(newer), State::deleted);
  EXPECT_FALSE(hasThumbnail(older));
  EXPECT_EQ(state(live), State::live);
  EXPECT_TRUE(hasThumbnail(live));
  EXPECT_EQ(engine->trash().emptyTrash(), 0);
}

TEST_F(EngineVolumes, ForgettingAVolumeRemovesItWithAllItsItems) {
  catalog().trash().upsertVolume("disk-old", "old", std::nullopt);
  int64_t live = addItem("disk-old", "/a.jpg", 10, 1);
  int64_t gone = addItem("disk-old", "/b.jpg", 10, 1);
  catalog().trash().markTrashed({gone});
  int64_t other = addFile("mine.jpg");
  engine->volumes().refreshVolumes();
  ASSERT_EQ(engine->volumes().volumes().size(), 2u);

  // Takes the live and trashed items, the index rows, the thumbnails and the cache entry together;
  // no refresh is needed for the list to show it.
  engine->volumes().forgetVolume("disk-old");
  EXPECT_EQ(state(live), State::deleted);
  EXPECT_EQ(state(gone), State::deleted);
  EXPECT_FALSE(hasThumbnail(live));
  EXPECT_EQ(indexed(), std::set<int64_t>{other});
  ASSERT_EQ(engine->volumes().volumes().size(), 1u);
  EXPECT_EQ(engine->volumes().volumes()[0].uuid, volume->uuid());

  // A temporary trigger is seen by the connection that made it alone, so this one stops deletes
  // made over that connection.
  A::exec(catalog(), "CREATE TEMP TRIGGER refuse BEFORE DELETE ON items BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Unlike emptyTrash(), which returns 0 when the catalog refuses, this throws. The item must
  // still be in the index afterwards, so its rows may not be lost to a delete that failed.
  EXPECT_THROW(engine->volumes().forgetVolume(volume->uuid()), Catalog::CatalogError);
  EXPECT_EQ(state(other), State::live);
  EXPECT_TRUE(indexed().count(other));
}

TEST_F(EngineVolumes, ExcludingAFolderDeletesItsItemsAndKeepsItOutOfScans) {
  int64_t inside = addFile("Trips/a.jpg");
  int64_t deeper = addFile("Trips/2024/b.jpg");
  // Its folder's name begins with the excluded one. Matching must go by whole path parts, as a
  // plain prefix test would delete this item as well.
  int64_t sibling = addFile("Trips2/c.jpg");
  // The dots and the trailing slash are resolved in the text of the path, as there is no folder x:
  // what gets stored is the plain path of Trips.
  engine->volumes().exclude(files / "x" / ".." / "Trips" / "");

  EXPECT_EQ(engine->indexer().excludedPaths().back(), (files / "Trips").string());
  EXPECT_TRUE(engine->indexer().isExcluded(files / "Trips" / "new.jpg"));
  EXPECT_EQ(state(inside), State::deleted);
  EXPECT_EQ(state(deeper), State::deleted);
  EXPECT_EQ(state(sibling), State::live);
  EXPECT_FALSE(hasThumbnail(inside));
  EXPECT_EQ(indexed(), std::set<int64_t>{sibling});

  A::exec(catalog(), "CREATE TEMP TRIGGER refuse BEFORE DELETE ON items BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(engine->volumes().exclude(files / "Trips2"), Catalog::CatalogError);
  // The exclusion outlasts the failed delete, so scans keep out of the folder although its old
  // items remain.
  EXPECT_EQ(engine->indexer().excludedPaths().back(), (files / "Trips2").string());
  EXPECT_EQ(state(sibling), State::live);
}

TEST_F(EngineVolumes, KeptCountsMatchTheTableAfterAScanATrashARestoreARemoteImportAndAForget) {
  // Compares the counts the catalog gives with ones taken fresh from the table. Because whole maps
  // are compared, a kind with no live items must be absent from the catalog's map, not present
  // with 0, since GROUP BY gives no row for it.
  auto expectCounted = [&](const std::string& when) {
    std::map<std::string, int64_t> byKind;
    for (auto [kind, n] :
         A::query(catalog(), "SELECT kind, COUNT(*) FROM items WHERE gone_at IS NULL GROUP BY kind", {},
                  [](const A::Row& r) { return std::pair<std::string, int64_t>{r.text(0), r.integer(1)}; }))
      byKind[kind] = n;
    EXPECT_EQ(catalog().countsByKind(), byKind) << when;
    EXPECT_EQ(catalog().trashCount(), A::count(catalog(), "SELECT COUNT(*) FROM items WHERE gone_at IS NOT NULL"))
        << when;
    const Catalog::SpeechCounts speech = catalog().speechCounts();
    // Trashed videos are included here, unlike in the counts by kind.
    EXPECT_EQ(speech.total, A::count(catalog(), "SELECT COUNT(*) FROM items WHERE kind='video' AND duration > 0"))
        << when;
    EXPECT_EQ(speech.done, A::count(catalog(), "SELECT COUNT(*) FROM items WHERE kind='video' AND duration > 0 AND "
                                               "speech <> ''"))
        << when;
    // From a thread of its own too, as the main loop reads them.
    EXPECT_EQ(std::async(std::launch::async, [&] { return catalog().countsByKind(); }).get(), byKind) << when;
  };
  expectCounted("at first");

  const fs::path scanned = files / "scan";
  test::writeDistinctPhotos(scanned, "p", 3, 64);
  test::writeFile(scanned / "notes.txt", "text");
  engine->indexer().scan(scanned);
  test::waitIdle(engine->indexer());
  ASSERT_EQ(catalog().counts().photos, 3);
  expectCounted("after a scan");

  // Put in the user's trash: trashed by a prune, and back by a purge once
  // the file returned unchanged.
  const fs::path aside = userTrash() / "p1.jpg";
  fs::rename(scanned / "p1.jpg", aside);
  engine->trash().pruneMissing();
  ASSERT_EQ(catalog().trashCount(), 1);
  expectCounted("after the trash");
  // A rename keeps size and time, so the purge sees the file as unchanged and restores the item.
  fs::rename(aside, scanned / "p1.jpg");
  engine->trash().purgeTrash();
  ASSERT_EQ(catalog().trashCount(), 0);
  expectCounted("after the restore");

  catalog().trash().upsertVolume("gdrive:ana", "Drive", std::nullopt);
  // The caller hands over size, time and picture, as there is no local file to read them from. The
  // duration of 12 makes it a video that counts towards speech.
  engine->indexer().indexRemote({.volumeUUID = "gdrive:ana", .relativePath = "/clip.mp4", .remoteID = "key",
                                 .kind = Catalog::Kind::video, .mtime = 1'700'000'000, .size = 4321, .duration = 12,
                                 .image = Image(32, 24)});
  ASSERT_EQ(catalog().speechCounts().total, 1);
  expectCounted("after a remote import");

  engine->volumes().forgetVolume(volume->uuid());
  EXPECT_EQ(catalog().counts().photos, 0);
  expectCounted("after a forget");
}

TEST_F(EngineVolumes, RefreshesAskedForInABurstAreOneThatFollowsTheLastAsk) {
  // The refresh thread is busy while the burst comes, as behind a slow catalog.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Occupies the refresh worker until release is set, so that the requests below pile up behind
  // it.
  EngineTestAccess::refreshWork(*engine).post([released] { released.wait(); });
  test::StatementLog log(catalog());
  // Added after the worker was blocked and before the requests, so a refresh that runs after the
  // last of them is bound to see it.
  catalog().trash().upsertVolume("cam", "CAM", std::nullopt);
  addItem("cam", "/a.jpg", 10, 1);
  // One change reported per path of a batch.
  for (int i = 0; i < 1000; ++i) engine->volumes().refreshVolumesSoon();
  release.set_value();
  EngineTestAccess::settleRefreshes(*engine);
  size_t refreshes = 0;
  for (const std::string& statement : log.statements()) refreshes += statement.find("FROM volumes") != std::string::npos;
  EXPECT_EQ(refreshes, 1u);
  auto listed = engine->volumes().volumes();
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const Catalog::Volume& v) { return v.uuid == "cam"; }));
}

TEST_F(EngineVolumes, WatchedFoldersStayWhenTheirDiskGoes) {
  engine->volumes().watch(files.path());
  engine->volumes().watch(files.path());
  EXPECT_EQ(EngineTestAccess::watchedFolders(*engine), std::vector<std::string>{files.path().string()});
  engine->volumes().unwatch(files / "elsewhere");
  engine->volumes().unwatch(files.path());
  EXPECT_TRUE(EngineTestAccess::watchedFolders(*engine).empty());

  // A folder that cannot be watched yet is watched by a later scan.
  const fs::path later = files / "later";
  engine->volumes().watch(later);
  // With true the list holds the folders really under watch; without it, those that were asked
  // for, whether they exist or not.
  EXPECT_TRUE(EngineTestAccess::watchedFolders(*engine, true).empty());
  fs::create_directories(later);
  engine->volumes().watch(later);
  EXPECT_EQ(EngineTestAccess::watchedFolders(*engine, true), std::vector<std::string>{later.string()});
  engine->volumes().unwatch(later);

  // A disk at /nonexistent/m/CAM, with folders watched on it and beside it.
  const std::string cam = "/nonexistent/quorvin/m/CAM";
  catalog().trash().upsertVolume("cam", "CAM", cam);
  addItem("cam", "/a.jpg", 10, 1);
  for (const std::string& folder : {cam + "/photos", cam, cam + "2/photos"}) engine->volumes().watch(folder);
  auto cached = engine->volumes().volumes();
  cached.push_back({"cam", "CAM", cam, 0, 1});
  EngineTestAccess::setVolumeCache(*engine, cached);

  // The trailing slash must not keep the path from matching the stored one.
  engine->volumes().markOffline(cam + "/");
  // Taking the disk offline drops none of them, so its folders need not be added again by hand.
  // The list is in order of the text, where the slash sorts before the digit 2, not in the order
  // of the calls.
  EXPECT_EQ(EngineTestAccess::watchedFolders(*engine),
            (std::vector<std::string>{cam, cam + "/photos", cam + "2/photos"}));
  // Starts with a text the row does not hold, so that a missing row cannot pass for one whose
  // mount path was cleared.
  std::optional<std::string> stored = "unread";
  for (const auto& v : catalog().trash().volumes()) {
    if (v.uuid == "cam") stored = v.mountPath;
  }
  EXPECT_EQ(stored, std::nullopt);
  auto listed = engine->volumes().volumes();
  auto found = std::find_if(listed.begin(), listed.end(), [](const Catalog::Volume& v) { return v.uuid == "cam"; });
  ASSERT_NE(found, listed.end());
  EXPECT_EQ(found->mountPath, std::nullopt);
}

}  // namespace
}  // namespace quorvin
