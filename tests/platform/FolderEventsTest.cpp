// Recursive folder watches on real folders: new and moved folders, the
// batches, and quiet degradation on queue overflow and the watch limit.
//
// A change that must not be reported is followed by a sentinel change the
// watch does report: events of one watch arrive in order, so once the
// sentinel is delivered anything before it would have been too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "platform/FolderEvents.h"
#include "support/BatchCollector.h"
#include "support/OwnNamespaces.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

constexpr double kLatency = 0.05;

// The paths of each batch go to `got`, its folders gone to `gone` when given.
std::unique_ptr<FolderEvents> watch(const fs::path& root, test::BatchCollector& got, double latency = kLatency,
                                    const std::vector<fs::path>& ignored = {}, test::BatchCollector* gone = nullptr) {
  return std::make_unique<FolderEvents>(root, latency, ignored, "test.events", [&got, gone](FolderEvents::Changes c) {
    // The folders gone first: a test waits for a path, then reads them.
    if (gone != nullptr && !c.foldersGone.empty()) gone->add(c.foldersGone);
    got.add(c.paths);
  });
}

TEST(FolderEvents, WatchesFoldersThatAppearAndReportsWhatTheyHold) {
  test::TempDir dir;
  fs::create_directories(dir / "root/old/deep");
  test::TempDir outside;
  // A tree prepared elsewhere and moved in whole, as a card copy ends.
  test::writeFile(outside / "card/DCIM/100/a.jpg", "a");
  test::writeFile(outside / "card/b.mov", "b");
  test::BatchCollector got;
  auto events = watch(dir / "root", got);
  ASSERT_TRUE(events->active());

  test::writeFile(dir / "root/old/deep/c.jpg", "c");
  EXPECT_TRUE(got.waitFor(dir / "root/old/deep/c.jpg"));

  fs::rename(outside / "card", dir / "root/card");
  EXPECT_TRUE(got.waitFor(dir / "root/card/DCIM/100/a.jpg"));
  EXPECT_TRUE(got.waitFor(dir / "root/card/b.mov"));
  EXPECT_TRUE(got.waitFor(dir / "root/card"));
  // The folders below it are watched too.
  test::writeFile(dir / "root/card/DCIM/100/d.jpg", "d");
  EXPECT_TRUE(got.waitFor(dir / "root/card/DCIM/100/d.jpg"));

  // A folder renamed inside the tree reports under its new name only.
  fs::rename(dir / "root/old", dir / "root/new");
  EXPECT_TRUE(got.waitFor(dir / "root/new"));
  EXPECT_TRUE(got.waitFor(dir / "root/old"));
  test::writeFile(dir / "root/new/deep/e.jpg", "e");
  EXPECT_TRUE(got.waitFor(dir / "root/new/deep/e.jpg"));
  EXPECT_FALSE(got.all().contains(dir / "root/old/deep/e.jpg"));

  // A folder moved out is no longer followed.
  fs::rename(dir / "root/new", outside / "new");
  test::writeFile(outside / "new/deep/f.jpg", "f");
  test::writeFile(dir / "root/sentinel", "s");
  EXPECT_TRUE(got.waitFor(dir / "root/sentinel"));
  for (const auto& path : got.all()) EXPECT_FALSE(path.filename() == "f.jpg") << path;
}

TEST(FolderEvents, ReportsEachKindOfChangeOncePerBatch) {
  using Change = std::function<void(const fs::path&)>;
  struct Case {
    const char* name;
    Change change;
    std::vector<const char*> reported;
  } cases[] = {
      {"create", [](const fs::path& d) { test::writeFile(d / "new.jpg", "n"); }, {"new.jpg"}},
      {"rewrite", [](const fs::path& d) { test::writeFile(d / "a.jpg", "changed"); }, {"a.jpg"}},
      {"touch", [](const fs::path& d) { ::utimensat(AT_FDCWD, (d / "a.jpg").c_str(), nullptr, 0); }, {"a.jpg"}},
      {"delete", [](const fs::path& d) { fs::remove(d / "a.jpg"); }, {"a.jpg"}},
      {"rename", [](const fs::path& d) { fs::rename(d / "a.jpg", d / "b.jpg"); }, {"a.jpg", "b.jpg"}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::writeFile(dir / "a.jpg", "a");
    test::BatchCollector got;
    auto events = watch(dir.path(), got);
    c.change(dir.path());
    for (const char* name : c.reported) EXPECT_TRUE(got.waitFor(dir / name)) << c.name << ": " << name;
    events.reset();
    for (const auto& batch : got.batches()) {
      std::set<fs::path> unique(batch.begin(), batch.end());
      EXPECT_EQ(unique.size(), batch.size()) << c.name << ": a path twice in one batch";
    }
  }
}

TEST(FolderEvents, GathersChangesUntilTheLatencyHasPassed) {
  test::TempDir dir;
  test::BatchCollector got;
  // The first change after a quiet spell goes out at once; the next ones
  // wait for the latency and come together.
  auto events = watch(dir.path(), got, 1.0);
  test::writeFile(dir / "first.jpg", "1");
  ASSERT_TRUE(got.waitFor(dir / "first.jpg"));
  test::writeFile(dir / "second.jpg", "2");
  test::writeFile(dir / "third.jpg", "3");
  ASSERT_TRUE(got.waitFor(dir / "third.jpg"));
  auto batches = got.batches();
  const auto& last = batches.back();
  EXPECT_NE(std::find(last.begin(), last.end(), dir / "second.jpg"), last.end());
  EXPECT_EQ(batches.front().front(), dir / "first.jpg");
}

TEST(FolderEvents, StaysOutOfLinksIgnoredFoldersAndOtherFilesystems) {
  QUORVIN_IN_OWN_NAMESPACES([] {
    test::TempDir dir;
    test::TempDir outside;
    fs::create_directories(dir / "root/mounted");
    fs::create_directories(dir / "root/data/thumbs");
    fs::create_directory_symlink(outside.path(), dir / "root/link");
    ASSERT_EQ(::mount("tmpfs", (dir / "root/mounted").c_str(), "tmpfs", 0, nullptr), 0);
    // The root itself may be a link.
    fs::create_directory_symlink(dir / "root", dir / "alias");
    test::BatchCollector got;
    auto events = watch(dir / "alias", got, kLatency, {dir / "root/data", dir / "later"});
    ASSERT_TRUE(events->active());

    test::writeFile(outside / "a.jpg", "a");
    test::writeFile(dir / "root/mounted/b.jpg", "b");
    test::writeFile(dir / "root/data/thumbs/1.jpg", "t");
    test::writeFile(dir / "root/data/catalog.sqlite", "c");
    test::writeFile(dir / "root/sentinel.jpg", "s");
    EXPECT_TRUE(got.waitFor(dir / "alias/sentinel.jpg"));
    EXPECT_EQ(got.all(), std::set<fs::path>{dir / "alias/sentinel.jpg"});
    ASSERT_EQ(::umount((dir / "root/mounted").c_str()), 0);
  });
}

TEST(FolderEvents, TellsTheFoldersThatMovedAway) {
  test::TempDir dir;
  test::TempDir outside;
  for (const char* folder : {"root/trip/day1", "root/old", "root/empty"}) fs::create_directories(dir / folder);
  test::writeFile(dir / "root/trip/day1/a.jpg", "a");
  test::BatchCollector got;
  test::BatchCollector gone;
  auto events = watch(dir / "root", got, kLatency, {}, &gone);
  ASSERT_TRUE(events->active());

  fs::rename(dir / "root/trip", outside / "trip");
  fs::rename(dir / "root/old", dir / "root/new");
  fs::remove(dir / "root/empty");
  test::writeFile(dir / "root/sentinel.jpg", "s");
  ASSERT_TRUE(got.waitFor(dir / "root/sentinel.jpg"));
  // A folder moved out or renamed is gone from where it was; one deleted
  // was emptied first, and its files were reported one by one.
  EXPECT_EQ(gone.all(), (std::set<fs::path>{dir / "root/trip", dir / "root/old"}));
  EXPECT_TRUE(got.all().contains(dir / "root/trip"));
  EXPECT_TRUE(got.all().contains(dir / "root/empty"));
}

TEST(FolderEvents, WatchesAgainWhenItsDiskIsMountedAgain) {
  QUORVIN_IN_OWN_NAMESPACES([] {
    test::TempDir dir;
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, nullptr), 0);
    test::BatchCollector got;
    auto events = watch(disk, got);
    ASSERT_TRUE(events->watching());
    test::writeFile(disk / "a.jpg", "a");
    EXPECT_TRUE(got.waitFor(disk / "a.jpg"));

    // Each time a new filesystem (a memory one starts empty).
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(::umount(disk.c_str()), 0);
      ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, nullptr), 0);
      const fs::path file = disk / "new" / ("b" + std::to_string(round) + ".jpg");
      test::writeFile(file, "b");
      EXPECT_TRUE(test::touchUntil(file, [&] { return got.all().contains(file); }));
      EXPECT_TRUE(events->watching());
    }
    events.reset();
    ASSERT_EQ(::umount(disk.c_str()), 0);
  });
}

TEST(FolderEvents, StopsWatchingWhenItsFolderIsDeleted) {
  test::TempDir dir;
  fs::create_directories(dir / "root");
  test::BatchCollector got;
  auto events = watch(dir / "root", got);
  ASSERT_TRUE(events->watching());
  fs::remove(dir / "root");
  EXPECT_TRUE(test::waitUntil([&] { return !events->watching(); }));
}

TEST(FolderEvents, InactiveWithoutAFolder) {
  test::TempDir dir;
  test::writeFile(dir / "file", "x");
  test::BatchCollector got;
  EXPECT_FALSE(watch(dir / "missing", got)->active());
  EXPECT_FALSE(watch(dir / "file", got)->active());
}

TEST(FolderEvents, KeepsGoingAfterTheEventQueueOverflows) {
  long limit = std::stol(test::readFile("/proc/sys/fs/inotify/max_queued_events"));
  if (limit > 200000) GTEST_SKIP() << "event queue too long to overflow quickly: " << limit;
  test::TempDir dir;
  fs::create_directories(dir / "flood");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  test::BatchCollector got;
  bool first = true;
  FolderEvents events(dir.path(), kLatency, {}, "test.events", [&](FolderEvents::Changes batch) {
    // The first batch holds the watch thread while the queue fills up.
    // Past the limit the watch goes on, so that a failed test still ends.
    if (std::exchange(first, false)) (void)released.wait_for(std::chrono::seconds(60));
    got.add(batch.paths);
  });
  test::StderrCapture stderrText;
  test::writeFile(dir / "hold.jpg", "h");
  // Each file makes two events (created, closed after writing).
  for (long i = 0; i < limit / 2 + 100; ++i) {
    int fd = ::open((dir / "flood" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Lost in the overflow: only the walk after it finds this folder.
  test::writeFile(dir / "late/in.jpg", "i");
  release.set_value();

  EXPECT_TRUE(got.waitFor(dir / "late/in.jpg"));
  test::writeFile(dir / "late/after.jpg", "a");
  EXPECT_TRUE(got.waitFor(dir / "late/after.jpg"));
  EXPECT_EQ(stderrText.finish(), "");
}

TEST(FolderEvents, KeepsTheWatchesItHasAtTheWatchLimitAndSaysSoOnce) {
  QUORVIN_IN_OWN_NAMESPACES([] {
    test::TempDir dir;
    for (const char* name : {"a", "b", "c", "d"}) fs::create_directories(dir / name);
    // Room for the root and two of its four folders.
    ASSERT_TRUE(test::writeProcFile("/proc/sys/user/max_inotify_watches", "3"));
    test::StderrCapture stderrText;
    test::BatchCollector got;
    auto events = watch(dir.path(), got);
    ASSERT_TRUE(events->active());
    for (const char* name : {"a", "b", "c", "d"}) test::writeFile(dir / name / "x.jpg", "x");
    // A new folder cannot be watched either, but what it holds is reported.
    fs::create_directories(dir / "tmp");
    test::writeFile(dir / "tmp/y.jpg", "y");
    fs::rename(dir / "tmp", dir / "e");
    test::writeFile(dir / "sentinel.jpg", "s");
    EXPECT_TRUE(got.waitFor(dir / "sentinel.jpg"));
    EXPECT_TRUE(got.waitFor(dir / "e/y.jpg"));
    int reporting = 0;
    for (const char* name : {"a", "b", "c", "d"}) reporting += got.all().contains(dir / name / "x.jpg") ? 1 : 0;
    EXPECT_EQ(reporting, 2);
    events.reset();
    // Said once, for the two folders the first walk could not watch; the
    // folder that came later adds no line.
    EXPECT_EQ(stderrText.finish(), "[agent] batas pengawasan folder tercapai: 2 folder di " + dir.path().string() +
                                       " tidak diawasi; perubahannya baru terlihat saat scan berikutnya (naikkan "
                                       "fs.inotify.max_user_watches)\n");
  });
}

}  // namespace
}  // namespace quorvin
