// The agent's upkeep through its tick and job functions, over a real engine:
// prunes of vanished files, catalog backups, scan statistics, the parent
// watch, and disks mounted and unmounted in a namespace of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/Upkeep.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "http/UsageStats.h"
#include "indexer/VolumeInfo.h"
#include "platform/ProcessWatch.h"
#include "search/EngineVolumes.h"
#include "support/CatalogAccess.h"
#include "support/EngineFixture.h"
#include "support/ForkedChild.h"
#include "support/IndexerAccess.h"
#include "support/OwnNamespaces.h"
#include "support/TestSupport.h"
#include "support/UpkeepFixture.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using A = CatalogTestAccess;
using test::StderrCapture;
using testing::HasSubstr;
using testing::StartsWith;

// In seconds, and a double so that ages can lie a fraction past the limit.
constexpr double kDay = 86'400;

// A row with gone_at set still exists but does not count as live.
int64_t liveItemsOn(Catalog& catalog, const std::string& volume) {
  return A::count(catalog, "SELECT COUNT(*) FROM items WHERE volume_uuid=? AND gone_at IS NULL", {volume});
}

// The volume cache's entry of the volume.
std::optional<Catalog::Volume> cachedVolume(Engine& engine, const std::string& uuid) {
  for (const auto& volume : engine.volumes().volumes()) {
    // Returned as a copy, so the caller's entry stays as it was when the cache is refreshed later.
    if (volume.uuid == uuid) return volume;
  }
  return std::nullopt;
}

// An upkeep over an engine whose catalog knows the volume that holds a
// temporary folder of files.
class Upkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    volume = test::userVolumeHolding(files.path());
    // Skipping here keeps the test body from running, so the tests may dereference volume without
    // checking it.
    if (!volume) GTEST_SKIP() << "the temporary folder lies on no user volume";
    u.catalog().trash().upsertVolume(volume->uuid(), volume->name(), volume->mountPath().string());
    // The volume cache is separate from the catalog and has to be refreshed after the upsert to
    // know the volume.
    u.state.engine->volumes().refreshVolumes();
  }

  void addFiles(int n) { test::addEmptyFiles(u.catalog(), *volume, files.path(), n); }
  int64_t version() { return u.state.version.load(); }
  fs::path backupFile() { return u.catalog().backupPath(); }

  // Declared before the upkeep state and so destroyed after it: the folder outlives the engine
  // that refers to its files.
  test::TempDir files;
  test::UpkeepState u;
  std::optional<VolumeInfo> volume;
};

TEST_F(Upkeep, APruneThatFindsNothingMissingSaysAndChangesNothing) {
  addFiles(20);
  StderrCapture capture;
  pruneJob(u.state);
  // An empty call on the loop returns once the loop has run it, so work the job posted there
  // earlier is finished before the checks.
  u.onLoop([] {});
  EXPECT_EQ(capture.finish(), "");
  EXPECT_EQ(version(), 0);
  EXPECT_EQ(liveItemsOn(u.catalog(), volume->uuid()), 20);
}

TEST_F(Upkeep, APruneThatRemovesFilesSaysHowManyOfHowManyAndCountsOneChange) {
  addFiles(1200);
  for (const char* name : {"f7", "f500", "f1200"}) fs::remove(files / name);
  StderrCapture capture;
  // A delay of 0 lets the prune start at once; the mounted-disk test below covers the real delay.
  u.onLoop([this] { pruneMissingSoon(u.state, 0); });
  ASSERT_TRUE(test::waitUntil([&] { return version() == 1; }));
  // The version reaches 1 before the job has necessarily ended. Draining the queue and passing
  // once through the loop lets a second change show up, so the check below proves exactly one
  // change for three files.
  test::drain(*u.state.utilityWork);
  u.onLoop([] {});
  EXPECT_EQ(capture.finish(), "[agent] 3 file yang sudah dihapus dibuang dari katalog (dicek 1200)\n");
  EXPECT_EQ(version(), 1);
  EXPECT_EQ(liveItemsOn(u.catalog(), volume->uuid()), 1197);
  // The volume list followed the catalog.
  EXPECT_EQ(cachedVolume(*u.state.engine, volume->uuid())->itemCount, 1197);
}

TEST(BackupAge, ACopyIsRenewedWhenMissingOlderThanADayOrDatedInTheFuture) {
  struct Case {
    std::optional<double> age;
    bool due;
  };
  // The limit itself is not due: exactly 86400 seconds is still fresh and 86400.001 is stale. A
  // negative age means a date in the future, which would otherwise keep the copy from being
  // renewed until that date had passed.
  for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                         {0, false},
                                         {3600, false},
                                         {kDay, false},
                                         {kDay + 0.001, true},
                                         {kDay + 1, true},
                                         {-1, true},
                                         {-30 * kDay, true}}) {
    SCOPED_TRACE(c.age ? std::to_string(*c.age) : "none");
    EXPECT_EQ(backupIsDue(c.age), c.due);
  }
}

// The steps build on each other: each one finds the copy and the date that the steps before it
// left behind.
TEST_F(Upkeep, TheBackupRunsWhenDueAndNoScanRuns) {
  // backupCatalogIfStale, then the line of the job it queued, if any.
  auto backup = [this] {
    StderrCapture capture;
    bool queued = backupCatalogIfStale(u.state);
    // The job runs on another queue, so its line is complete only after the drain.
    test::drain(*u.state.backgroundWork);
    return std::make_pair(queued, capture.finish());
  };
  const auto made = std::make_pair(true, std::string("[agent] salinan katalog diperbarui\n"));
  const auto none = std::make_pair(false, std::string());

  // Only the flag is set and no real scan runs. A running scan holds back even the very first
  // copy.
  IndexerTestAccess::setRunning(u.indexer(), true);
  EXPECT_EQ(backup(), none) << "a scan runs";
  IndexerTestAccess::setRunning(u.indexer(), false);
  EXPECT_EQ(backup(), made) << "no copy yet";
  // Opened inside a lambda so that this second catalog is closed again before the next backup
  // replaces the file.
  EXPECT_TRUE([&] {
    Catalog written(backupFile());
    return test::isHealthy(written);
  }());
  EXPECT_EQ(backup(), none) << "a fresh copy";
  struct stat st {};
  ASSERT_EQ(::stat(backupFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the owner's alone, like the catalog";

  // The 60 seconds are slack for the time the test itself takes; closer to the limit, a slow run
  // could make the copy stale.
  test::setMtime(backupFile(), test::now() - kDay + 60);
  EXPECT_EQ(backup(), none) << "a copy not yet a day old";
  test::setMtime(backupFile(), test::now() - kDay - 1);
  IndexerTestAccess::setRunning(u.indexer(), true);
  EXPECT_EQ(backup(), none) << "a scan postpones a stale copy";
  IndexerTestAccess::setRunning(u.indexer(), false);
  EXPECT_EQ(backup(), made) << "a stale copy";
  // The file was dated more than a day back, so a recent date proves that it was really written
  // again.
  EXPECT_LT(test::now() - test::mtimeOf(backupFile()), 60);

  test::setMtime(backupFile(), test::now() + 30 * kDay);
  EXPECT_EQ(backup(), made) << "a copy dated after now";
  EXPECT_LT(test::mtimeOf(backupFile()), test::now() + 60);
}

TEST_F(Upkeep, AFailedBackupSaysWhyAndKeepsTheOldCopy) {
  u.catalog().backup();
  const std::string old = test::readFile(backupFile());
  // Two days old, so the backup is due and does get queued.
  test::setMtime(backupFile(), test::now() - 2 * kDay);
  // The copy's temporary file cannot be made: a folder that is not empty has its name.
  fs::path temporary = backupFile();
  temporary += ".new";
  // The file inside matters: an empty folder could simply be removed, one with content can't.
  test::writeFile(temporary / "in-the-way", "x");

  StderrCapture capture;
  // True means that the job was queued, not that it succeeded; the failure shows only in the line
  // it writes.
  EXPECT_TRUE(backupCatalogIfStale(u.state));
  test::drain(*u.state.backgroundWork);
  EXPECT_THAT(capture.finish(), StartsWith("[agent] salinan katalog gagal: "));
  EXPECT_EQ(test::readFile(backupFile()), old);
  // Still due: the next hourly tick tries again.
  EXPECT_TRUE(backupIsDue(u.catalog().backupAge()));
}

TEST_F(Upkeep, AScanSeenByTheTicksCountsTheFilesOfTheFirstTickAfterItAndWholeMinutes) {
  struct Case {
    std::chrono::seconds lasted;
    int64_t minutes;
  };
  int64_t done = 40;
  // Minutes are rounded down but are at least 1: 20 s gives 1, and 150 s gives 2, not 3. The file
  // count runs on from case to case, 41 to 45, so a value left over from an earlier case would be
  // noticed.
  for (const Case& c : std::vector<Case>{{20s, 1}, {59s, 1}, {60s, 1}, {150s, 2}, {3600s, 60}}) {
    SCOPED_TRACE(c.lasted.count());
    auto progress = [this](bool scanning, int64_t files) {
      IndexerTestAccess::updateProgress(u.indexer(), [&](Indexer::Progress& p) {
        p.scanning = scanning;
        p.done = files;
      });
    };
    // Times are passed to the tick as arguments, so an hour-long scan needs no waiting.
    const auto t0 = std::chrono::steady_clock::now();
    progress(true, 0);
    EXPECT_EQ(u.onLoop([&] { return scanStatsTick(u.state, t0); }), std::nullopt);
    EXPECT_EQ(u.onLoop([&] { return u.state.statsScanStart(); }), t0);
    progress(true, 5);
    // A later tick must not move the start. If it did, the 3600 s case would measure 3590 s and
    // give 59 minutes.
    EXPECT_EQ(u.onLoop([&] { return scanStatsTick(u.state, t0 + 10s); }), std::nullopt);
    EXPECT_EQ(u.onLoop([&] { return u.state.statsScanStart(); }), t0) << "the first tick that saw it";
    // The count comes from the tick that first sees the scan ended: 41 in the first case, not the
    // 5 seen while it ran.
    progress(false, ++done);
    EXPECT_EQ(u.onLoop([&] { return scanStatsTick(u.state, t0 + c.lasted); }), (ScanStats{done, c.minutes}));
    EXPECT_EQ(u.onLoop([&] { return u.state.statsScanStart(); }), std::nullopt);
    // The count rises with no scan seen, which must not be reported: the start was cleared when
    // the result was handed out.
    progress(false, done + 100);
    EXPECT_EQ(u.onLoop([&] { return scanStatsTick(u.state, t0 + c.lasted + 30s); }), std::nullopt) << "counted once";
  }
}

TEST_F(Upkeep, AScanBetweenTwoTicksLeavesNoTrace) {
  // The files are counted but scanning is never seen as true, so no start time is known and there
  // is nothing to report.
  IndexerTestAccess::updateProgress(u.indexer(), [](Indexer::Progress& p) { p.done = 12; });
  EXPECT_EQ(u.onLoop([&] { return scanStatsTick(u.state, std::chrono::steady_clock::now()); }), std::nullopt);
  EXPECT_EQ(u.onLoop([&] { return u.state.statsScanStart(); }), std::nullopt);
}

TEST_F(Upkeep, TheParentIsGoneOnlyWhenWatchedAndEnded) {
  pid_t parent = test::pausedChild();
  ASSERT_GT(parent, 0);
  EXPECT_FALSE(u.onLoop([&] { return parentGone(u.state); })) << "no parent watch";
  u.state.parentPID = parent;
  // Set on the loop, where parentGone reads it too.
  u.onLoop([&] { u.state.parentWatch() = std::make_unique<ProcessWatch>(parent); });
  EXPECT_FALSE(u.onLoop([&] { return parentGone(u.state); }));
  // The idle tick goes on with a living parent.
  u.onLoop([this] { idleTick(u.state); });
  ::kill(parent, SIGKILL);
  // Polled because the signal takes effect asynchronously. An unreaped child still has its PID, so
  // a plain check whether the PID exists would call it alive.
  EXPECT_TRUE(test::waitUntil([&] { return u.onLoop([&] { return parentGone(u.state); }); }))
      << "killed, not yet reaped";
  ::waitpid(parent, nullptr, 0);
  EXPECT_TRUE(u.onLoop([&] { return parentGone(u.state); }));
  // PID 0: never probed.
  u.state.parentPID = 0;
  EXPECT_FALSE(u.onLoop([&] { return parentGone(u.state); }));
}

// A disk of its own under /media (or /mnt) in the test's own namespaces,
// with two pictures, and an upkeep around a fresh engine.
struct MountedDisk {
  fs::path top = fs::is_directory("/media") ? "/media" : "/mnt";
  fs::path point = top / "ana" / "CAM";
  std::optional<VolumeInfo> disk;

  // A constructor can't use the ASSERT macros, so the mounts are checked with EXPECT and the tests
  // assert that disk is set before they go on.
  MountedDisk() {
    // The first mount shows whether the namespaces grant the right to mount. If not, the child
    // process leaves at once with the exit code for that. The tmpfs also covers the machine's own
    // folder, so the mount point can be created in it.
    if (::mount("tmpfs", top.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(test::kNoNamespaces);
    fs::create_directories(point);
    // A tmpfs ignores its source, so this device name needs no device; it only appears in the
    // mount table.
    EXPECT_EQ(::mount("/dev/quorvin-cam", point.c_str(), "tmpfs", 0, nullptr), 0);
    test::writeRedBlueHalves(point / "a.jpg");
    // Rotated so that the two pictures differ in content.
    test::writeRedBlueHalves(point / "b.jpg", {"-rotate", "90"});
    disk = VolumeInfo::forPath(point);
    EXPECT_TRUE(disk.has_value());
  }
};

TEST(UpkeepMounts, AnAutoScannedDiskIsScannedThenGoesOfflineWhenUnmountedKeepingItsItemsAndWatchedAgainWhenBack) {
  QUORVIN_IN_OWN_NAMESPACES([] {
    MountedDisk m;
    ASSERT_TRUE(m.disk);
    test::UpkeepState u;
    u.onLoop([&] { u.state.autoScanDisks() = true; });
    StderrCapture capture;
    u.onLoop([&] { volumeMounted(u.state, *m.disk); });
    // volumeMounted only starts the scan; the counts are final once the indexer is idle.
    test::waitIdle(u.indexer());
    EXPECT_EQ(liveItemsOn(u.catalog(), m.disk->uuid()), 2);
    EXPECT_EQ(EngineTestAccess::watchedFolders(*u.state.engine), std::vector<std::string>{m.point.string()});

    // A lazy unmount succeeds even while a watcher or an open file still uses the disk.
    ASSERT_EQ(::umount2(m.point.c_str(), MNT_DETACH), 0);
    u.onLoop([&] { volumeUnmounted(u.state, m.point); });
    const std::string lines = capture.finish();
    // Only the first line and the unmount line are fixed, which leaves room for lines the scan may
    // write in between.
    EXPECT_THAT(lines, StartsWith("[agent] mounted CAM\n"));
    EXPECT_THAT(lines, HasSubstr("[agent] unmounted " + m.point.string() + "\n"));
    auto cached = cachedVolume(*u.state.engine, m.disk->uuid());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->mountPath, std::nullopt);
    EXPECT_EQ(cached->itemCount, 2);
    EXPECT_EQ(liveItemsOn(u.catalog(), m.disk->uuid()), 2);
    // Still watched: its watcher waits for the disk.
    EXPECT_EQ(EngineTestAccess::watchedFolders(*u.state.engine), std::vector<std::string>{m.point.string()});

    // Back again (empty, as a fresh card): a new file on it arrives without a scan.
    ASSERT_EQ(::mount("/dev/quorvin-cam", m.point.c_str(), "tmpfs", 0, nullptr), 0);
    test::writeRedBlueHalves(m.point / "c.jpg", {"-rotate", "180"});
    // The watcher may attach only after the file was written, so the file is touched until it is
    // noticed. It is looked up under the first mount's uuid, so the new mount has to be recognised
    // as the same volume.
    EXPECT_TRUE(test::touchUntil(m.point / "c.jpg", [&] {
      test::waitIdle(u.indexer());
      return u.catalog().items().itemSignature(m.disk->uuid(), "/c.jpg").has_value();
    }));
  });
}

TEST(UpkeepMounts, AFixedVolumeComingAndGoingIsListedWithoutALineOrAScan) {
  QUORVIN_IN_OWN_NAMESPACES([] {
    test::TempDir dir;
    const fs::path point = dir / "home" / "ana" / "Photos";
    fs::create_directories(point);
    ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, nullptr), 0);
    test::writeRedBlueHalves(point / "a.jpg");
    auto volume = VolumeInfo::forPath(point);
    ASSERT_TRUE(volume);
    test::UpkeepState u;
    // Auto-scan is on, so the lack of a scan comes from the volume being fixed, which the false
    // passed below says.
    u.onLoop([&] { u.state.autoScanDisks() = true; });
    u.catalog().trash().upsertVolume(volume->uuid(), volume->name(), std::nullopt);
    A::addItem(u.catalog(), "/a.jpg", 0, std::nullopt, "", volume->uuid());
    StderrCapture capture;
    u.onLoop([&] { volumeMounted(u.state, *volume, false); });
    auto cached = cachedVolume(*u.state.engine, volume->uuid());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->mountPath, point.string());
    EXPECT_TRUE(EngineTestAccess::watchedFolders(*u.state.engine).empty()) << "only removable disks are auto-scanned";

    ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0);
    u.onLoop([&] { volumeUnmounted(u.state, point, false); });
    cached = cachedVolume(*u.state.engine, volume->uuid());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->mountPath, std::nullopt);
    EXPECT_EQ(liveItemsOn(u.catalog(), volume->uuid()), 1);
    // A job still in the queue could write a line later, so it is drained before the output is
    // checked for silence.
    test::drain(*u.state.utilityWork);
    EXPECT_EQ(capture.finish(), "");
  });
}

TEST(UpkeepMounts, ADiskMountedWithoutAutoScanIsOnlyListedThenPrunedAFewSecondsLater) {
  QUORVIN_IN_OWN_NAMESPACES([] {
    MountedDisk m;
    ASSERT_TRUE(m.disk);
    test::UpkeepState u;
    // Known from before: one picture still there, one deleted meanwhile.
    u.catalog().trash().upsertVolume(m.disk->uuid(), m.disk->name(), std::nullopt);
    // The picture b.jpg is on the disk but deliberately not in the catalog: a scan would add it
    // and change the final count.
    for (const char* path : {"/a.jpg", "/deleted.jpg"})
      A::addItem(u.catalog(), path, 0, std::nullopt, "", m.disk->uuid());
    StderrCapture capture;
    // Taken before the mount is reported, so the time measured can't come out shorter than the
    // real delay.
    const auto mounted = std::chrono::steady_clock::now();
    u.onLoop([&] { volumeMounted(u.state, *m.disk); });
    auto cached = cachedVolume(*u.state.engine, m.disk->uuid());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->mountPath, m.point.string());

    // The prune's removal is the first change here; mounting alone leaves the version at 0.
    ASSERT_TRUE(test::waitUntil([&] { return u.state.version.load() == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - mounted, 3s);
    test::drain(*u.state.utilityWork);
    // Two catalogued files are checked and one is dropped, which leaves one live item.
    EXPECT_EQ(capture.finish(),
              "[agent] mounted CAM (auto-scan off)\n"
              "[agent] 1 file yang sudah dihapus dibuang dari katalog (dicek 2)\n");
    // Nothing was scanned: b.jpg is not catalogued, nothing is watched.
    EXPECT_EQ(liveItemsOn(u.catalog(), m.disk->uuid()), 1);
    EXPECT_TRUE(EngineTestAccess::watchedFolders(*u.state.engine).empty());
  });
}

}  // namespace
}  // namespace quorvin
