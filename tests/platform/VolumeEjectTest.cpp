// Which mounts may be ejected, and the eject itself with a stand-in
// udisksctl that records its argument vectors. Nothing real is ever ejected:
// the only umount2 call names a folder that is no mount point.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/VolumeEject.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kMountInfo =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "40 28 8:1 / /boot rw,relatime - ext4 /dev/sda1 rw\n"
    "41 28 8:17 / /media/u/CAM rw,relatime - vfat /dev/sdb1 rw\n"
    "42 28 8:33 / /run/media/u/My\\040Stick rw,relatime - exfat /dev/sdc1 rw\n"
    "43 28 8:49 / /mnt/data rw,relatime - ext4 /dev/sdd1 rw\n"
    "44 28 0:50 / /media/u/share rw,relatime - nfs server:/x rw\n"
    "45 28 0:51 / /mnt/ram rw,relatime - tmpfs tmpfs rw\n"
    "46 28 8:65 / /home rw,relatime - ext4 /dev/sde1 rw\n";

TEST(VolumeEject, OnlyTheUsersDisksAreEjectable) {
  test::TempDir dir;
  const MountTable table(kMountInfo, dir / "no-uuids", dir / "no-labels");
  struct Case {
    const char* mountPoint;
    const char* device;  // nullptr: not ejectable
  };
  for (const Case& c : std::vector<Case>{{"/media/u/CAM", "/dev/sdb1"},
                                         {"/media/u/CAM/", "/dev/sdb1"},
                                         {"/run/media/u/My Stick", "/dev/sdc1"},
                                         {"/mnt/data", "/dev/sdd1"},
                                         {"/", nullptr},
                                         {"//", nullptr},
                                         {"", nullptr},
                                         {"/boot", nullptr},              // a block device, but a system mount
                                         {"/proc", nullptr},              // virtual
                                         {"/media/u/share", nullptr},     // not a block device
                                         {"/mnt/ram", nullptr},           // not a block device
                                         {"/home", nullptr},              // a fixed disk of the user's
                                         {"/media/u/CAM/DCIM", nullptr},  // a folder on the disk
                                         {"/media/u/CAM2", nullptr},
                                         {"/media/u", nullptr}}) {
    SCOPED_TRACE(c.mountPoint);
    auto mount = ejectableMount(c.mountPoint, table);
    ASSERT_EQ(mount.has_value(), c.device != nullptr);
    if (c.device) {
      EXPECT_EQ(mount->source, c.device);
    }
  }
}

// A stand-in udisksctl that logs its runs to `log`, then runs the shell text `then`.
fs::path fakeUdisksctl(const fs::path& folder, const fs::path& log, const std::string& then) {
  const fs::path tool = folder / "udisksctl";
  test::writeRecordingTool(tool, log, then);
  return tool;
}

MountEntry disk(std::string source, std::string mountPoint) {
  MountEntry entry;
  entry.source = std::move(source);
  entry.mountPoint = std::move(mountPoint);
  return entry;
}

TEST(VolumeEject, UnmountsThenPowersOffWithArgumentVectors) {
  test::TempDir dir;
  const fs::path log = dir / "runs.txt";
  // A device text a shell would split and run: passed as one argument.
  const MountEntry stick = disk("/dev/disk by;touch " + (dir / "ran").string(), "/media/u/Stick");
  EXPECT_EQ(udisksCommands("/usr/bin/udisksctl", stick),
            (std::vector<std::vector<std::string>>{
                {"/usr/bin/udisksctl", "unmount", "--block-device", stick.source, "--no-user-interaction"},
                {"/usr/bin/udisksctl", "power-off", "--block-device", stick.source, "--no-user-interaction"}}));

  EjectTools tools;
  tools.udisksctl = fakeUdisksctl(dir.path(), log, "exit 0");
  EjectResult result = ejectVolume(stick, tools);
  EXPECT_TRUE(result.ejected);
  EXPECT_EQ(result.detail, "");
  EXPECT_EQ(test::readFile(log), "unmount|--block-device|" + stick.source + "|--no-user-interaction|\n" +
                                     "power-off|--block-device|" + stick.source + "|--no-user-interaction|\n");
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(VolumeEject, ARefusedUnmountIsNotAnEject) {
  const MountEntry cam = disk("/dev/sdb1", "/media/u/CAM");
  const std::string busy =
      "Error unmounting /dev/sdb1: GDBus.Error:org.freedesktop.UDisks2.Error.DeviceBusy: target is busy";
  struct Case {
    const char* name;
    std::string then;  // what the stand-in does after logging
    std::chrono::milliseconds timeout;
    bool ejected;
    std::string detail;
    int runs;  // how many runs it logged
  };
  for (const Case& c : std::vector<Case>{
           {"busy", "echo '" + busy + "' >&2; exit 1", 10s, false, busy, 1},
           {"silent failure", "exit 2", 10s, false, "udisksctl unmount: exit status 2", 1},
           {"no answer", "exec sleep 30", 300ms, false, "udisksctl unmount: no answer within 300 ms", 1},
           // Unmounted, the drive that cannot be powered off may still be pulled.
           {"power-off refused", "[ \"$1\" = unmount ] || { echo 'not supported' >&2; exit 1; }", 10s, true, "", 2},
       }) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path log = dir / "runs.txt";
    EjectTools tools;
    tools.udisksctl = fakeUdisksctl(dir.path(), log, c.then);
    tools.timeout = c.timeout;
    EjectResult result = ejectVolume(cam, tools);
    EXPECT_EQ(result.ejected, c.ejected);
    EXPECT_EQ(result.detail, c.detail);
    const std::string runs = test::readFile(log);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), c.runs) << runs;
  }
}

TEST(VolumeEject, WithoutUdisksctlTheSystemsRefusalIsTheDetail) {
  test::TempDir dir;
  // No mount point: umount2 refuses whatever our rights are.
  EjectResult result = ejectVolume(disk("/dev/null", (dir / "not-mounted").string()), EjectTools{});
  EXPECT_FALSE(result.ejected);
  EXPECT_FALSE(result.detail.empty());
}

TEST(VolumeEject, FindsUdisksctlOnlyInAbsoluteFoldersOfPath) {
  test::TempDir dir;
  const fs::path plain = dir / "plain", tools = dir / "tools";
  test::writeFile(plain / "udisksctl", "not executable");
  fs::permissions(plain / "udisksctl", fs::perms::owner_read | fs::perms::owner_write);
  fakeUdisksctl(tools, dir / "log", "exit 0");
  {
    const std::string path = "relative::" + plain.string() + ":" + tools.string();
    test::ScopedEnv env("PATH", path.c_str());
    EXPECT_EQ(EjectTools::fromEnvironment().udisksctl, tools / "udisksctl");
  }
  {
    test::ScopedEnv env("PATH", plain.string().c_str());
    EXPECT_FALSE(EjectTools::fromEnvironment().udisksctl);
  }
}

}  // namespace
}  // namespace quorvin
