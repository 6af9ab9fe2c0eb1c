// Volume changes between recorded mount tables, and the live monitor on
// mounts made in a mount namespace of the test's own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mount.h>

#include <condition_variable>
#include <mutex>

#include "platform/MountMonitor.h"
#include "support/OwnNamespaces.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

// The mount the others hang from: its id 28 is the parent id in the second field of most lines
// below.
const char* const kRoot = "28 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n";
const char* const kSystem =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "30 28 0:26 / /run rw,nosuid - tmpfs tmpfs rw\n";
// Shares device 8:17 with kBound, so one partition can show up at two mount points.
const char* const kOld = "40 28 8:17 / /media/ana/OLD rw,nosuid - vfat /dev/sdb1 rw\n";
const char* const kCam = "41 28 8:33 / /media/ana/CAM rw,nosuid - exfat /dev/sdc1 rw\n";
// `\040` is the table's octal escape for a space; the expected results hold the decoded name "My
// Disk".
const char* const kDisk = "42 30 8:49 / /run/media/ana/My\\040Disk rw - ext4 /dev/sdd1 rw\n";
const char* const kBound = "43 28 8:17 /DCIM /mnt/dcim rw - vfat /dev/sdb1 rw\n";
// User volumes too, though no removable disks: no device behind them, or
// outside the volume folders.
const char* const kRam = "44 28 0:40 / /media/ana/RAM rw - tmpfs tmpfs rw\n";
const char* const kOpt = "45 28 8:65 / /opt/data rw - ext4 /dev/sde1 rw\n";
// Mounted on /media itself rather than on a folder below it.
const char* const kMediaItself = "46 28 8:66 / /media rw - ext4 /dev/sde2 rw\n";
// Not user volumes: in system folders, or a window on the kernel.
const char* const kUserRun = "48 30 0:41 / /run/user/1000 rw - tmpfs tmpfs rw\n";
const char* const kDocker = "49 28 0:42 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n";
// Lies in a home folder, so the path alone would let it pass; its type, proc, is what rules it
// out.
const char* const kChrootProc = "50 28 0:43 / /home/ana/chroot/proc rw - proc proc rw\n";
// Another disk mounted over CAM's mount point.
const char* const kOverCam = "47 41 8:81 / /media/ana/CAM rw - vfat /dev/sdf1 rw\n";

// The root and system lines open each table, so they never differ between before and after. The
// given lines follow in the order given, which is the order the expected lists use.
std::string table(std::initializer_list<const char*> lines) {
  std::string text = std::string(kRoot) + kSystem;
  for (const char* line : lines) text += line;
  return text;
}

// The source is kept beside the mount point because two disks mounted on one point differ in
// nothing else here.
std::vector<std::string> points(const std::vector<MountEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.source + " " + entry.mountPoint);
  return out;
}

TEST(MountMonitor, FindsTheUserVolumesThatCameAndWent) {
  // An empty folder stands in for both device-link folders: the changes must be found without any
  // UUID or label.
  test::TempDir none;
  using Lines = std::vector<std::string>;
  // What counts is the volume visible at a mount point. When kOverCam covers kCam, kCam is
  // expected as unmounted although its line is still in the table, and it is expected as mounted
  // again once the cover goes.
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    Lines mounted;
    Lines unmounted;
  } cases[] = {
      {"nothing changed", table({kOld}), table({kOld}), {}, {}},
      {"a disk mounted; the one there at start is not reported",
       table({kOld}),
       table({kOld, kCam}),
       {"/dev/sdc1 /media/ana/CAM"},
       {}},
      {"a disk unmounted", table({kOld, kCam}), table({kCam}), {}, {"/dev/sdb1 /media/ana/OLD"}},
      {"several at once, in table order",
       table({kOld}),
       table({kCam, kDisk, kBound}),
       {"/dev/sdc1 /media/ana/CAM", "/dev/sdd1 /run/media/ana/My Disk", "/dev/sdb1 /mnt/dcim"},
       {"/dev/sdb1 /media/ana/OLD"}},
      {"fixed disks and memory filesystems",
       table({kOld}),
       table({kOld, kRam, kOpt, kMediaItself}),
       {"tmpfs /media/ana/RAM", "/dev/sde1 /opt/data", "/dev/sde2 /media"},
       {}},
      {"fixed disks and memory filesystems going away",
       table({kRam, kOpt}),
       table({}),
       {},
       {"tmpfs /media/ana/RAM", "/dev/sde1 /opt/data"}},
      {"system mounts ignored", table({kOld}), table({kOld, kUserRun, kDocker, kChrootProc}), {}, {}},
      {"system mounts ignored going away", table({kUserRun, kDocker, kChrootProc}), table({}), {}, {}},
      {"a disk mounted over another",
       table({kCam}),
       table({kCam, kOverCam}),
       {"/dev/sdf1 /media/ana/CAM"},
       {"/dev/sdc1 /media/ana/CAM"}},
      {"the disk on top unmounted",
       table({kCam, kOverCam}),
       table({kCam}),
       {"/dev/sdc1 /media/ana/CAM"},
       {"/dev/sdf1 /media/ana/CAM"}},
  };
  for (const auto& c : cases) {
    VolumeChanges changes =
        volumeChanges(MountTable(c.before, none.path(), none.path()), MountTable(c.after, none.path(), none.path()));
    EXPECT_EQ(points(changes.mounted), c.mounted) << c.name;
    EXPECT_EQ(points(changes.unmounted), c.unmounted) << c.name;
  }
}

TEST(MountMonitor, HandsOverEachChangeOfTheLiveTable) {
  QUORVIN_IN_OWN_NAMESPACES([] {
    test::TempDir dir;
    fs::create_directories(dir / "a");
    std::string point = (dir / "a").string();
    // Nothing creates `x`; the table looks a path up by its text. Until the tmpfs is mounted, the
    // answer is the mount around the temporary folder, so the comparison is false.
    auto holds = [&](const MountTable& t) { return t.mountOf(point + "/x")->mountPoint == point; };

    std::mutex lock;
    std::condition_variable changed;
    // Filled by the monitor's callback and read by the test, so both this and `threads` are
    // guarded by `lock` while the monitor lives.
    std::vector<std::pair<bool, bool>> seen;  // mounted before, mounted after
    std::set<std::string> threads;
    // Declared after the mutex, the condition variable and the records its callback uses, so that
    // a failed ASSERT, which returns early, destroys the monitor before them.
    auto monitor =
        std::make_unique<MountMonitor>("test.mounts", [&](const MountTable& before, const MountTable& after) {
          // Linux limits a thread name to 16 bytes with its terminating zero; "test.mounts" takes
          // 12.
          char name[16] = {};
          pthread_getname_np(pthread_self(), name, sizeof name);
          std::lock_guard<std::mutex> hold(lock);
          seen.emplace_back(holds(before), holds(after));
          threads.insert(name);
          changed.notify_all();
        });
    ASSERT_TRUE(monitor->active());
    // Searches all recorded changes, not just the latest. A change reported before the wait began
    // still counts, and unrelated ones in between do no harm. After 20 seconds it gives up and
    // returns false.
    auto waitFor = [&](std::pair<bool, bool> change) {
      std::unique_lock<std::mutex> wait(lock);
      return changed.wait_for(wait, std::chrono::seconds(20),
                              [&] { return std::find(seen.begin(), seen.end(), change) != seen.end(); });
    };

    ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, nullptr), 0);
    // Waiting here keeps the two changes apart. If the unmount followed at once, the monitor might
    // first read the table after both and find nothing changed.
    EXPECT_TRUE(waitFor({false, true}));
    ASSERT_EQ(::umount(point.c_str()), 0);
    EXPECT_TRUE(waitFor({true, false}));
    monitor.reset();
    // Read without the lock, which relies on no callback running once the monitor is destroyed.
    // One name in the set means that every callback ran on the thread named after the monitor.
    EXPECT_EQ(threads, std::set<std::string>{"test.mounts"});
  });
}

}  // namespace
}  // namespace quorvin
