// Mount tables parsed from recorded mountinfo text and device-link folders.
#include <gtest/gtest.h>

#include "platform/MountTable.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

// A laptop with two USB disks, one of them without a UUID, a folder bound
// elsewhere, a disk nested inside another, a covered mount and noise.
const char* const kMountInfo =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "30 28 0:26 / /run rw,nosuid - tmpfs tmpfs rw,size=1620k\n"
    "40 30 8:17 / /run/media/ana/My\\040Disk rw,nosuid shared:7 - exfat /dev/sdb1 rw\n"
    "41 28 8:33 / /media/ana/CAM rw,nosuid - vfat /dev/sdc1 rw\n"
    "42 41 8:49 / /media/ana/CAM/inner rw - ext4 /dev/sdd1 rw\n"
    "43 28 8:17 /DCIM /mnt/bound rw shared:7 - exfat /dev/sdb1 rw\n"
    "44 28 0:40 / /mnt/scratch rw - tmpfs tmpfs rw\n"
    "45 28 8:65 / /mnt/old rw - ext4 /dev/sde1 rw\n"
    "46 28 8:81 / /mnt/old rw - ext4 /dev/sdf1 rw\n"
    "47 28 8:97 / /media/ana/back\\134slash\\011tab rw - ext4 /dev/sdg1 rw\n"
    "not a mount line\n"
    "48 28 x:1 / /bad rw - ext4 /dev/sdh1 rw\n"
    "49 28 8:1 / relative rw - ext4 /dev/sda1 rw\n";

// Device-link folders as udev lays them out.
struct DiskFolders {
  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in the order they are declared.
  test::TempDir dir;
  fs::path byUUID = dir / "by-uuid";
  fs::path byLabel = dir / "by-label";
  DiskFolders() {
    fs::create_directories(byUUID);
    fs::create_directories(byLabel);
    // Nothing creates the targets, so the lookup has to work with links that dangle. Of the disks
    // in kMountInfo, sdb1 gets both a UUID and a label, sdc1 only a label, sdd1 and sdf1 only a
    // UUID, and sde1 and sdg1 neither.
    fs::create_symlink("../../sda2", byUUID / "0b6f2c1e-9f7a-4d7e-8f5c-1a2b3c4d5e6f");
    fs::create_symlink("../../sdb1", byUUID / "64F1-2A3B");
    fs::create_symlink("../../sdd1", byUUID / "aaaa-inner");
    fs::create_symlink("../../sdf1", byUUID / "new-old");
    // Link names escape a space as `\x20`, in hexadecimal, unlike the octal `\040` of the mount
    // table.
    fs::create_symlink("../../sdb1", byLabel / "My\\x20Disk");
    fs::create_symlink("../../sdc1", byLabel / "CAM");
  }
};

// An escape in the mount table is a backslash and three octal digits: `\040` is 32, a space, and
// `\134` is 92, a backslash. One that is cut short, or holds an 8 or 9 as in `\089`, stays as
// written.
TEST(MountTable, DecodesEscapes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/media/a\\040b", "/media/a b"},
      {"a\\011b\\012c", "a\tb\nc"},
      {"back\\134slash", "back\\slash"},
      {"plain", "plain"},
      {"cut\\04", "cut\\04"},
      {"not\\089", "not\\089"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeMountField(c.in), c.out) << c.in;
  // Device-link names use `\x` and two hexadecimal digits instead, so `\x2f` becomes a slash.
  // Incomplete or invalid ones are kept here as well.
  EXPECT_EQ(decodeDiskName("My\\x20Disk\\x2fA"), "My Disk/A");
  EXPECT_EQ(decodeDiskName("odd\\x2"), "odd\\x2");
  EXPECT_EQ(decodeDiskName("no\\xzz"), "no\\xzz");
}

TEST(MountTable, ParsesWellFormedLinesOnly) {
  auto entries = parseMountInfo(kMountInfo);
  // Of the 14 lines the last three are dropped: one without the fields, one whose device number is
  // `x:1` and one with a relative mount point. Both mounts on /mnt/old stay, as parsing does not
  // look for covered ones.
  ASSERT_EQ(entries.size(), 11u);
  const auto& disk = entries[3];
  EXPECT_EQ(disk.id, 40);
  EXPECT_EQ(disk.parentID, 30);
  EXPECT_EQ(disk.major, 8u);
  EXPECT_EQ(disk.minor, 17u);
  EXPECT_EQ(disk.root, "/");
  EXPECT_EQ(disk.mountPoint, "/run/media/ana/My Disk");
  EXPECT_EQ(disk.fsType, "exfat");
  EXPECT_EQ(disk.source, "/dev/sdb1");
  // For a bound folder the root is the folder within its filesystem, not "/".
  EXPECT_EQ(entries[6].root, "/DCIM");
  EXPECT_EQ(entries[10].mountPoint, "/media/ana/back\\slash\ttab");
}

// The deepest mount whose path matches in whole components wins. /media/ana/CAM2/x begins with the
// text /media/ana/CAM but is not below it, so it falls back to the root mount.
TEST(MountTable, FindsTheMountOfAPathByWholeComponents) {
  DiskFolders disks;
  MountTable table(kMountInfo, disks.byUUID, disks.byLabel);
  struct Case {
    const char* path;
    const char* mount;
  } cases[] = {
      {"/", "/"},
      {"/home/ana/a.jpg", "/"},
      {"/media/ana/CAM", "/media/ana/CAM"},
      {"/media/ana/CAM/DCIM/a.jpg", "/media/ana/CAM"},
      {"/media/ana/CAM2/x", "/"},
      {"/media/ana/CAM/inner/b.jpg", "/media/ana/CAM/inner"},
      {"/media/ana/CAM/innerx/b.jpg", "/media/ana/CAM"},
      {"/run/media/ana/My Disk/c.jpg", "/run/media/ana/My Disk"},
      {"/run/user/1000", "/run"},
      {"/proc/self", "/proc"},
  };
  for (const auto& c : cases) {
    auto entry = table.mountOf(c.path);
    ASSERT_TRUE(entry.has_value()) << c.path;
    EXPECT_EQ(entry->mountPoint, c.mount) << c.path;
  }
  // Of two mounts on one point, the one on top.
  EXPECT_EQ(table.mountOf("/mnt/old/x")->source, "/dev/sdf1");
  // Without even a root line there is nothing to fall back to, so the result is empty.
  EXPECT_FALSE(MountTable("", disks.byUUID, disks.byLabel).mountOf("/a").has_value());
}

TEST(MountTable, NamesDevicesFromTheLinkFolders) {
  DiskFolders disks;
  MountTable table(kMountInfo, disks.byUUID, disks.byLabel);
  // Dereferenced unchecked: the table has a root mount, so every absolute path finds an entry.
  auto at = [&](const char* path) { return *table.mountOf(path); };
  // The root's source is /dev/sda2, and the link whose target ends in sda2 carries this name.
  EXPECT_EQ(table.uuidOf(at("/")), "0b6f2c1e-9f7a-4d7e-8f5c-1a2b3c4d5e6f");
  EXPECT_EQ(table.labelOf(at("/")), std::nullopt);
  EXPECT_EQ(table.uuidOf(at("/run/media/ana/My Disk")), "64F1-2A3B");
  EXPECT_EQ(table.labelOf(at("/run/media/ana/My Disk")), "My Disk");
  EXPECT_EQ(table.uuidOf(at("/media/ana/CAM")), std::nullopt);
  EXPECT_EQ(table.labelOf(at("/media/ana/CAM")), "CAM");
  // The source is the word tmpfs, not a device, so no link can match it.
  EXPECT_EQ(table.uuidOf(at("/mnt/scratch")), std::nullopt);

  // Missing folders give no names at all.
  MountTable bare(kMountInfo, disks.dir / "none", disks.dir / "none");
  EXPECT_EQ(bare.uuidOf(at("/")), std::nullopt);
}

TEST(MountTable, ListsTheUsersVolumes) {
  DiskFolders disks;
  MountTable table(kMountInfo, disks.byUUID, disks.byLabel);
  // Keeps only the mount points, in table order. The expected lists hold /run/media/ana/My Disk
  // although /run itself is left out as a system folder.
  auto points = [](const std::vector<MountEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.mountPoint);
    return out;
  };
  // No /proc or /run (system folders), no covered /mnt/old.
  EXPECT_EQ(points(table.userVolumes()),
            (std::vector<std::string>{"/", "/run/media/ana/My Disk", "/media/ana/CAM", "/media/ana/CAM/inner",
                                      "/mnt/bound", "/mnt/scratch", "/mnt/old", "/media/ana/back\\slash\ttab"}));
  // Index 6 is the single /mnt/old entry, and it must be the upper mount, not /dev/sde1 beneath
  // it.
  EXPECT_EQ(table.userVolumes()[6].source, "/dev/sdf1");
  // Of those, the disks plugged in: no root, no tmpfs.
  EXPECT_EQ(points(table.removableDisks()),
            (std::vector<std::string>{"/run/media/ana/My Disk", "/media/ana/CAM", "/media/ana/CAM/inner", "/mnt/bound",
                                      "/mnt/old", "/media/ana/back\\slash\ttab"}));
}

TEST(MountTable, TellsTheMountsThatHoldUserFilesAndTheRemovableDisks) {
  // The two answers are separate: network shares, loop images and memory filesystems can hold user
  // files without being removable. The removable ones here are /dev disks mounted below /media,
  // /run/media or /mnt; a disk on /home is not one. No case is removable without holding user
  // files.
  struct Case {
    const char* line;
    bool userFiles;
    bool removable;
  } cases[] = {
      {"28 1 8:2 / / rw - ext4 /dev/sda2 rw", true, false},
      {"28 1 0:19 / / rw - overlay overlay rw", true, false},
      {"30 28 8:3 / /home rw - ext4 /dev/sda3 rw", true, false},
      {"31 28 0:33 /@photos /home/ana/Photos rw - btrfs /dev/sda4 rw", true, false},
      {"32 28 7:0 / /home/ana/disk.img.d rw - ext4 /dev/loop0 rw", true, false},
      {"33 28 0:50 / /srv/nas rw - nfs4 nas:/export rw", true, false},
      {"34 28 0:51 / /home/ana/share rw - cifs //nas/photos rw", true, false},
      {"35 28 0:52 / /home/ana/remote rw - fuse.sshfs ana@host: rw", true, false},
      {"36 28 0:53 / /tmp rw - tmpfs tmpfs rw", true, false},
      {"37 28 0:54 / /mnt/scratch rw - tmpfs tmpfs rw", true, false},
      {"38 28 8:17 / /media/ana/CAM rw - vfat /dev/sdb1 rw", true, true},
      {"39 28 8:18 / /run/media/ana/DISK rw - exfat /dev/sdb2 rw", true, true},
      {"40 28 8:19 / /mnt/usb rw - ext4 /dev/sdc1 rw", true, true},
      // System folders and windows on the kernel.
      {"41 28 8:20 / /boot rw - vfat /dev/sda1 rw", false, false},
      {"42 28 0:55 / /run/user/1000 rw - tmpfs tmpfs rw", false, false},
      {"43 28 0:56 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw", false, false},
      {"44 28 0:57 / /dev/shm rw - tmpfs tmpfs rw", false, false},
      {"45 28 0:58 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw", false, false},
      {"46 28 8:21 / /var rw - ext4 /dev/sda5 rw", false, false},
      {"47 28 7:1 / /snap/core/1 ro - squashfs /dev/loop1 ro", false, false},
      {"48 28 0:59 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw", false, false},
      {"49 28 0:60 / /home/ana/chroot/proc rw - proc proc rw", false, false},
      {"50 28 0:61 / /net rw - autofs systemd-1 rw", false, false},
  };
  for (const auto& c : cases) {
    // A single line without a line break at its end has to parse too.
    std::vector<MountEntry> entries = parseMountInfo(c.line);
    ASSERT_EQ(entries.size(), 1u) << c.line;
    // Both answers come from the entry alone, without a table, so whether another mount covers it
    // plays no part.
    EXPECT_EQ(MountTable::holdsUserFiles(entries[0]), c.userFiles) << c.line;
    EXPECT_EQ(MountTable::isRemovableDisk(entries[0]), c.removable) << c.line;
  }
  // A system folder counts together with what lies below it, except that /run/media is left to the
  // user's disks. Names match as whole components from the start of the path, so neither /variable
  // nor /home/ana/var is taken for /var.
  EXPECT_TRUE(inSystemFolder("/run"));
  EXPECT_TRUE(inSystemFolder("/usr/share"));
  EXPECT_FALSE(inSystemFolder("/run/media/ana"));
  EXPECT_FALSE(inSystemFolder("/variable"));
  EXPECT_FALSE(inSystemFolder("/home/ana/var"));
}

// Reads the real table of the running process, so it checks only what a usual Linux system has: a
// root mount, and /proc as a mount of its own.
TEST(MountTable, ReadsThisProcess) {
  auto table = MountTable::current();
  ASSERT_TRUE(table.has_value());
  auto root = table->mountOf("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->mountPoint, "/");
  EXPECT_EQ(table->mountOf("/proc/self")->mountPoint, "/proc");
  ASSERT_FALSE(table->userVolumes().empty());
  EXPECT_EQ(table->userVolumes().front().mountPoint, "/");
}

// Equal paths count as prefixes. /a does not hold /ab, because the match must end at a slash or at
// the end of the path. The root already ends in a slash and holds every absolute path, but not the
// relative "a".
TEST(MountTable, ComparesWholeComponents) {
  struct Case {
    const char* prefix;
    const char* path;
    bool expected;
  } cases[] = {
      {"/", "/a", true},    {"/", "/", true},      {"/a", "/a", true}, {"/a", "/a/b", true},
      {"/a", "/ab", false}, {"/a/b", "/a", false}, {"/", "a", false},  {"/media/u/CAM", "/media/u/CAM2/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPathPrefix(c.prefix, c.path), c.expected) << c.prefix << " " << c.path;
}

}  // namespace
}  // namespace quorvin
