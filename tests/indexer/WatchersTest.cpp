// Folder and volume watchers on real folders and, in namespaces of the
// test's own, on real mounts.
//
// A change that must not be reported is followed by a sentinel change that
// is: one watcher's changes arrive in order, so once the sentinel is
// delivered anything before it would have been too.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mount.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "indexer/Watchers.h"
#include "support/BatchCollector.h"
#include "support/OwnNamespaces.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

constexpr double kLatency = 0.05;

TEST(FolderWatcher, ReportsChangedPhotosAndVideosOnly) {
  test::TempDir dir;
  fs::create_directories(dir / "root");
  // These two exist before the watcher does, so they can be reported just for the later rename and
  // removal.
  test::writeFile(dir / "root/old.jpg", "o");
  test::writeFile(dir / "root/clip.MOV", "c");
  test::TempDir outside;
  test::writeFile(outside / "trip/day1/a.JPEG", "a");
  test::writeFile(outside / "trip/b.txt", "b");

  test::BatchCollector got;
  std::mutex threadsLock;
  std::set<std::string> threadNames;
  FolderWatcher watcher(dir / "root", kLatency, [&](const std::vector<fs::path>& files) {
    // Linux thread names hold at most 15 characters and a terminating null; "quorvin.fsevent"
    // fills the 16 bytes exactly.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard<std::mutex> lock(threadsLock);
      threadNames.insert(name);
    }
    // The files are handed over after the thread's name is stored, so a file seen by waitFor comes
    // with its name already recorded.
    got.add(files);
  });
  EXPECT_EQ(watcher.root(), dir / "root");

  test::writeFile(dir / "root/photo.jpg", "p");
  test::writeFile(dir / "root/notes.txt", "n");
  test::writeFile(dir / "root/.hidden.jpg", "h");
  test::writeFile(dir / "root/.cache/x.jpg", "x");
  test::writeFile(dir / "root/noext", "e");
  fs::rename(dir / "root/old.jpg", dir / "root/renamed.jpg");
  fs::remove(dir / "root/clip.MOV");
  // Moving a filled folder in makes no change to the files inside it, yet a.JPEG two levels down
  // has to be reported.
  fs::rename(outside / "trip", dir / "root/trip");
  test::writeFile(dir / "root/sentinel.mp4", "s");
  ASSERT_TRUE(got.waitFor(dir / "root/sentinel.mp4"));
  ASSERT_TRUE(got.waitFor(dir / "root/trip/day1/a.JPEG"));

  // A rename counts under both names and a removal under the old one. The .cache folder doesn't
  // hide x.jpg, whereas .hidden.jpg is left out for its own name.
  std::set<fs::path> expected;
  for (const char* name :
       {"photo.jpg", ".cache/x.jpg", "old.jpg", "renamed.jpg", "clip.MOV", "trip/day1/a.JPEG", "sentinel.mp4"}) {
    expected.insert(dir / "root" / name);
  }
  EXPECT_EQ(got.all(), expected);
  for (const auto& batch : got.batches()) EXPECT_FALSE(batch.empty());
  EXPECT_EQ(threadNames, std::set<std::string>{"quorvin.fsevent"});
}

// The watched folder is named through alias and the ignored ones through home, so the two match
// only after links are resolved. Reports still use the alias spelling, as the expected set shows.
TEST(FolderWatcher, DropsEverythingUnderTheIgnoredFolders) {
  test::TempDir dir;
  fs::create_directories(dir / "home/Library/Quorvin/thumbs");
  fs::create_directory_symlink(dir / "home", dir / "alias");
  test::BatchCollector got;
  // The data folder as the catalog names it, the watched folder through a
  // link; a second ignored folder does not exist yet.
  FolderWatcher watcher(dir / "alias", kLatency, got.handler(), {dir / "home/Library/Quorvin", dir / "home/later/"});
  test::writeFile(dir / "home/Library/Quorvin/thumbs/12.jpg", "t");
  test::writeFile(dir / "home/Library/Quorvin/thumbs/12.3.jpg", "t");
  test::writeFile(dir / "home/later/new/a.jpg", "a");
  // Its path begins with the text of the ignored folder's path, so a comparison by characters
  // instead of whole components would drop it.
  test::writeFile(dir / "home/Library/Quorvin.jpg", "next to it, not in it");
  ASSERT_TRUE(got.waitFor(dir / "alias/Library/Quorvin.jpg"));
  // By now home/later exists; the ignore rule given before its creation must still hold.
  test::writeFile(dir / "home/later/b.jpg", "b");
  test::writeFile(dir / "home/sentinel.jpg", "s");
  ASSERT_TRUE(got.waitFor(dir / "alias/sentinel.jpg"));
  EXPECT_EQ(got.all(), (std::set<fs::path>{dir / "alias/Library/Quorvin.jpg", dir / "alias/sentinel.jpg"}));
}

TEST(FolderWatcher, CallsNothingAfterRelease) {
  test::TempDir dir;
  std::atomic<int> calls = 0;
  auto watcher = std::make_unique<FolderWatcher>(dir.path(), kLatency, [&](const auto&) { ++calls; });
  test::BatchCollector witness;
  // Watches the same folder and outlives the first watcher, to show that later changes were really
  // delivered.
  FolderWatcher other(dir.path(), kLatency, witness.handler());
  // Changes keep coming while the watcher goes.
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    for (int i = 0; writing; ++i) test::writeFile(dir / (std::to_string(i % 50) + ".jpg"), "x");
  });
  // Waits up to about 20 seconds for a first call, so that the release happens on a watcher
  // already at work.
  for (int i = 0; i < 20000 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  watcher.reset();
  // Read once reset() has returned: a call still running or coming later would raise the count
  // above this value.
  int atRelease = calls;
  test::writeFile(dir / "after.jpg", "a");
  EXPECT_TRUE(witness.waitFor(dir / "after.jpg"));
  writing = false;
  writer.join();
  EXPECT_GT(atRelease, 0);
  EXPECT_EQ(calls, atRelease);
}

TEST(FolderWatcher, MayBeReleasedFromItsOwnHandler) {
  test::TempDir dir;
  std::mutex lock;
  std::condition_variable released;
  std::unique_ptr<FolderWatcher> watcher;
  int calls = 0;
  {
    // Held until the new watcher is stored. Otherwise an early call could reset the pointer before
    // the assignment, and the watcher would then stay alive.
    std::lock_guard<std::mutex> hold(lock);
    watcher = std::make_unique<FolderWatcher>(dir.path(), kLatency, [&](const auto&) {
      std::lock_guard<std::mutex> hold(lock);
      ++calls;
      // Destroys the watcher on the thread that is running its handler, so the destructor can't
      // wait for this call to end. The next line still uses a capture, so the handler must outlive
      // the reset.
      watcher.reset();
      released.notify_all();
    });
  }
  test::writeFile(dir / "a.jpg", "a");
  std::unique_lock<std::mutex> wait(lock);
  ASSERT_TRUE(released.wait_for(wait, std::chrono::seconds(20), [&] { return watcher == nullptr; }));
  EXPECT_EQ(calls, 1);
}

TEST(FolderWatcher, NeverCallsForAFolderItCannotWatch) {
  test::TempDir dir;
  std::atomic<int> calls = 0;
  // The folder is missing when the watcher starts. Creating it afterwards, with a.jpg, must not
  // bring the watcher to life.
  FolderWatcher watcher(dir / "missing", kLatency, [&](const auto&) { ++calls; });
  test::writeFile(dir / "missing/a.jpg", "a");
  // A live watcher of the parent shows when the change has gone by.
  test::BatchCollector witness;
  FolderWatcher parent(dir.path(), kLatency, witness.handler());
  test::writeFile(dir / "missing/b.jpg", "b");
  EXPECT_TRUE(witness.waitFor(dir / "missing/b.jpg"));
  EXPECT_EQ(calls, 0);
}

TEST(FolderWatcher, TellsMediaNames) {
  struct Case {
    const char* path;
    bool reported;
  } cases[] = {
      {"/a/b.jpg", true},       {"/a/b.HEIC", true},        {"/a/b.Mp4", true},  {"/a/b.dng", true},
      {"/a/.b.jpg", false},     {"/a/.hidden/b.jpg", true}, {"/a/b.txt", false}, {"/a/jpg", false},
      {"/a/b.jpg.part", false}, {"/a/.jpg", false},
  };
  // The last path component decides, by its final extension in either case: b.jpg.part is no
  // photo, and .jpg is a hidden name without an extension. A hidden parent folder doesn't matter.
  for (const auto& c : cases) EXPECT_EQ(FolderWatcher::isReported(c.path), c.reported) << c.path;
}

// Collects the volume watcher's calls in order.
struct VolumeCalls {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> calls;
  void add(std::string call) {
    {
      std::lock_guard<std::mutex> hold(lock);
      calls.push_back(std::move(call));
    }
    changed.notify_all();
  }
  // Returns true as soon as at least this many calls have come, and false after 20 seconds.
  bool waitForCount(size_t count) {
    std::unique_lock<std::mutex> wait(lock);
    return changed.wait_for(wait, std::chrono::seconds(20), [&] { return calls.size() >= count; });
  }
};

TEST(VolumeWatcher, ReportsUserVolumesMountedAndUnmountedWhileItLives) {
  QUORVIN_IN_OWN_NAMESPACES([] {
    // A private /media of this namespace, with one disk there already.
    const char* top = fs::is_directory("/media") ? "/media" : "/mnt";
    // Covers whatever the folder held, so the test's disks are made in an empty file system that
    // belongs to this namespace.
    ASSERT_EQ(::mount("tmpfs", top, "tmpfs", 0, nullptr), 0);
    fs::path folder = fs::path(top) / "ana";
    for (const char* name : {"OLD", "CAM", "RAM"}) fs::create_directories(folder / name);
    // tmpfs takes any text as its source, so a /dev name makes it look like a disk without real
    // hardware. Being mounted before the watcher starts, OLD must not be reported.
    ASSERT_EQ(::mount("/dev/quorvin-old", (folder / "OLD").c_str(), "tmpfs", 0, nullptr), 0);

    VolumeCalls got;
    auto kind = [](bool removable) { return removable ? " removable" : " fixed"; };
    auto watcher = std::make_unique<VolumeWatcher>(
        [&](const VolumeInfo& v, bool removable) {
          got.add("mount " + v.uuid() + " " + v.name() + " " + v.mountPath().string() + kind(removable));
        },
        [&](const fs::path& p, bool removable) { got.add("unmount " + p.string() + kind(removable)); });

    ASSERT_EQ(::mount("/dev/quorvin-cam", (folder / "CAM").c_str(), "tmpfs", 0, nullptr), 0);
    // Each step waits for its call before the next change, which fixes the order and keeps CAM's
    // mount and unmount from falling together.
    ASSERT_TRUE(got.waitForCount(1));
    // No device behind it: a user volume, not a removable disk.
    ASSERT_EQ(::mount("tmpfs", (folder / "RAM").c_str(), "tmpfs", 0, nullptr), 0);
    ASSERT_TRUE(got.waitForCount(2));
    ASSERT_EQ(::umount((folder / "CAM").c_str()), 0);
    ASSERT_TRUE(got.waitForCount(3));
    // Releasing the watcher before OLD is unmounted means this last change must leave no call.
    watcher.reset();
    ASSERT_EQ(::umount((folder / "OLD").c_str()), 0);

    std::string cam = (folder / "CAM").string();
    std::string ram = (folder / "RAM").string();
    EXPECT_EQ(got.calls, (std::vector<std::string>{"mount path:" + cam + " CAM " + cam + " removable",
                                                   "mount path:" + ram + " RAM " + ram + " fixed",
                                                   "unmount " + cam + " removable"}));
  });
}

}  // namespace
}  // namespace quorvin
