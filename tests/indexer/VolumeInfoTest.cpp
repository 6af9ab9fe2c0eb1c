// Volumes of paths and volume-relative paths, on recorded mount tables and
// on real folders with symbolic links.
#include <gtest/gtest.h>

#include <set>

#include "catalog/Catalog.h"
#include "indexer/VolumeInfo.h"
#include "platform/MountTable.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

const char* const kMountInfo =
    "28 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "41 28 8:33 / /media/u/CAM rw,nosuid - vfat /dev/sdc1 rw\n"
    "42 28 8:34 / /media/u/CAM2 rw,nosuid - vfat /dev/sdc2 rw\n"
    "43 28 8:49 / /run/media/u/Holiday\\040Disk rw - exfat /dev/sdd1 rw\n"
    "44 28 8:49 /Photos /mnt/photos rw - exfat /dev/sdd1 rw\n"
    "45 28 8:49 / /mnt/again rw - exfat /dev/sdd1 rw\n"
    "46 28 0:50 / /mnt/ram rw - tmpfs tmpfs rw\n"
    "47 28 8:65 / /home rw - ext4 /dev/sde1 rw\n"
    "48 28 0:20 / /proc rw - proc proc rw\n"
    "49 28 0:51 / /dev/shm rw - tmpfs tmpfs rw\n";

struct Fixture {
  test::TempDir dir;
  std::optional<MountTable> table;
  Fixture() {
    fs::create_directories(dir / "by-uuid");
    fs::create_directories(dir / "by-label");
    // The link targets need not exist: from by-uuid, "../../sda2" leads out of the temporary
    // folder. Nothing links to sdc2 or sde1, so their volumes have to be named by mount path.
    fs::create_symlink("../../sda2", dir / "by-uuid" / "root-uuid");
    fs::create_symlink("../../sdc1", dir / "by-uuid" / "1111-AAAA");
    fs::create_symlink("../../sdd1", dir / "by-uuid" / "2222-BBBB");
    fs::create_symlink("../../sdc1", dir / "by-label" / "CAMERA");
    // Label links write a space as \x20, unlike the \040 of the mount table; both must come out as
    // the same "Holiday Disk".
    fs::create_symlink("../../sdd1", dir / "by-label" / "Holiday\\x20Disk");
    // The table is optional so that it can be built here, after the links exist.
    table.emplace(kMountInfo, dir / "by-uuid", dir / "by-label");
  }
};

// The lookup has to pick the deepest mount that holds the path by whole components.
// "/media/u/CAMERA/x.jpg" merely begins with the text "/media/u/CAM", so it falls to "/". In the
// last case "x/../.." climbs from CAM to /media/u and the path then enters CAM2.
TEST(VolumeInfo, IdentifiesTheVolumeOfAPath) {
  Fixture f;
  struct Case {
    const char* path;
    const char* uuid;
    const char* name;
    const char* mount;
  } cases[] = {
      {"/media/u/CAM/DCIM/a.jpg", "1111-AAAA", "CAMERA", "/media/u/CAM"},
      {"/media/u/CAM", "1111-AAAA", "CAMERA", "/media/u/CAM"},
      {"/media/u/CAM/", "1111-AAAA", "CAMERA", "/media/u/CAM"},
      // The neighbour whose name extends CAM's is its own volume; it has
      // neither UUID nor label.
      {"/media/u/CAM2/x.jpg", "path:/media/u/CAM2", "CAM2", "/media/u/CAM2"},
      {"/media/u/CAMERA/x.jpg", "root-uuid", "/", "/"},
      {"/run/media/u/Holiday Disk/b.mov", "2222-BBBB", "Holiday Disk", "/run/media/u/Holiday Disk"},
      // One folder of that disk mounted alone: named by its place, so its
      // relative paths never mix with the whole disk's.
      {"/mnt/photos/c.jpg", "path:/mnt/photos", "photos", "/mnt/photos"},
      {"/mnt/again/Photos/c.jpg", "2222-BBBB", "Holiday Disk", "/mnt/again"},
      {"/mnt/ram/d.jpg", "path:/mnt/ram", "ram", "/mnt/ram"},
      {"/home/u/e.jpg", "path:/home", "home", "/home"},
      {"/media/u/CAM/x/../../CAM2/y", "path:/media/u/CAM2", "CAM2", "/media/u/CAM2"},
  };
  for (const auto& c : cases) {
    auto volume = VolumeInfo::forPath(c.path, *f.table);
    ASSERT_TRUE(volume.has_value()) << c.path;
    EXPECT_EQ(volume->uuid(), c.uuid) << c.path;
    EXPECT_EQ(volume->name(), c.name) << c.path;
    EXPECT_EQ(volume->mountPath(), fs::path(c.mount)) << c.path;
  }
  // With no mounts at all, not even "/" is there to fall back on.
  EXPECT_FALSE(VolumeInfo::forPath("/a", MountTable("", f.dir / "x", f.dir / "x")).has_value());
}

// The list keeps the order of the mount table, and the first mount of an id stands for it.
// 2222-BBBB is therefore listed at /run/media/u/Holiday Disk, while the Photos mount of the same
// device stays as a volume with its own path id.
TEST(VolumeInfo, ListsMountedVolumesOncePerId) {
  Fixture f;
  std::vector<std::string> seen;
  for (const auto& v : VolumeInfo::mounted(*f.table)) seen.push_back(v.uuid() + " " + v.mountPath().string());
  // /mnt/again is the Holiday Disk a second time; /proc and /dev/shm are
  // the system's.
  EXPECT_EQ(seen, (std::vector<std::string>{"root-uuid /", "1111-AAAA /media/u/CAM", "path:/media/u/CAM2 /media/u/CAM2",
                                            "2222-BBBB /run/media/u/Holiday Disk", "path:/mnt/photos /mnt/photos",
                                            "path:/mnt/ram /mnt/ram", "path:/home /home"}));
}

// An id found for a path must also appear in the list, or files would belong to a volume that the
// list doesn't know. Just the ids are compared: /mnt/again gives 2222-BBBB, which is listed under
// its other mount path.
TEST(VolumeInfo, ThePathLookupAndTheListAgree) {
  Fixture f;
  std::set<std::string> listed;
  for (const auto& v : VolumeInfo::mounted(*f.table)) listed.insert(v.uuid());
  for (const char* path : {"/home/u/Pictures/a.jpg", "/mnt/ram/x.jpg", "/mnt/again/Photos/c.jpg", "/media/u/CAM",
                           "/usr/share/backgrounds/a.jpg", "/tmp/x"}) {
    auto volume = VolumeInfo::forPath(path, *f.table);
    ASSERT_TRUE(volume.has_value()) << path;
    EXPECT_TRUE(listed.contains(volume->uuid())) << path;
  }
  // On a system mount: no volume at all.
  for (const char* path : {"/proc/self/status", "/dev/shm/a.jpg"}) {
    // "/" contains these paths too, yet the lookup must not fall back to the root volume for them.
    EXPECT_FALSE(VolumeInfo::forPath(path, *f.table).has_value()) << path;
  }
}

// These volumes are built directly from id, name and mount path, so no mount table takes part. The
// mount point itself has the relative path "" on cam but "/" on root, and "." and ".." are
// resolved before the mount path is cut off.
TEST(VolumeInfo, RelativeAndAbsolutePaths) {
  VolumeInfo root("r", "/", "/");
  VolumeInfo cam("c", "CAM", "/media/u/CAM");
  struct Case {
    const VolumeInfo* volume;
    const char* path;
    const char* relative;
    const char* back;  // absolutePath of the relative path; "" when it is not the inverse
  } cases[] = {
      {&root, "/Users/a/b.jpg", "/Users/a/b.jpg", "/Users/a/b.jpg"},
      {&root, "/media/u/CAM/DCIM/a.jpg", "/media/u/CAM/DCIM/a.jpg", "/media/u/CAM/DCIM/a.jpg"},
      {&root, "/", "/", "/"},
      {&cam, "/media/u/CAM/DCIM/a.jpg", "/DCIM/a.jpg", "/media/u/CAM/DCIM/a.jpg"},
      {&cam, "/media/u/CAM", "", "/media/u/CAM"},
      {&cam, "/media/u/CAM/", "", "/media/u/CAM"},
      {&cam, "/media/u/CAM/./DCIM//x/../a.jpg", "/DCIM/a.jpg", "/media/u/CAM/DCIM/a.jpg"},
      // Outside the volume: the whole path, never "2/x".
      {&cam, "/media/u/CAM2/x", "/media/u/CAM2/x", ""},
      {&cam, "/home/u/a.jpg", "/home/u/a.jpg", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.volume->relativePath(c.path), c.relative) << c.path;
    // A path outside the volume keeps its full form, and joining that to the mount path would not
    // lead back, so the return trip is skipped.
    if (*c.back) {
      EXPECT_EQ(c.volume->absolutePath(c.relative), fs::path(c.back)) << c.path;
    }
  }
  EXPECT_EQ(cam.absolutePath("/DCIM/a.jpg"), fs::path("/media/u/CAM/DCIM/a.jpg"));
  // The leading slash is optional. A plain fs::path join would drop the mount path when the right
  // side is absolute, so "/DCIM/a.jpg" above needs its slash handled first.
  EXPECT_EQ(cam.absolutePath("DCIM/a.jpg"), fs::path("/media/u/CAM/DCIM/a.jpg"));
  EXPECT_EQ(root.absolutePath("/Users/a/b.jpg"), fs::path("/Users/a/b.jpg"));
}

TEST(VolumeInfo, LookupAndRelativePathAgreeOnTheRealPath) {
  test::TempDir dir;
  // The temporary folder may itself be reached through a link. Its canonical form is what resolved
  // paths are compared with below.
  fs::path disk = fs::canonical(dir.path()) / "disk";
  fs::create_directories(disk / "DCIM");
  test::writeFile(disk / "DCIM" / "a.jpg", "x");
  fs::create_directory_symlink(disk, dir / "link");
  fs::create_directory_symlink(disk / "DCIM", dir / "photos");
  // The disk mounted at the real folder.
  std::string mountinfo =
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 8:17 / " + disk.string() + " rw - ext4 /dev/sdb1 rw\n";
  MountTable table(mountinfo, dir / "none", dir / "none");

  // Each spelling goes unresolved to both the lookup and relativePath, which must follow links
  // alike. dir/photos/a.jpg becomes disk/DCIM/a.jpg, which lies on the mount at disk and leaves
  // /DCIM/a.jpg.
  for (fs::path path : {dir / "link" / "DCIM" / "a.jpg", dir / "photos" / "a.jpg", disk / "DCIM" / "a.jpg"}) {
    auto volume = VolumeInfo::forPath(path, table);
    ASSERT_TRUE(volume.has_value()) << path;
    EXPECT_EQ(volume->mountPath(), disk) << path;
    EXPECT_EQ(volume->relativePath(path), "/DCIM/a.jpg") << path;
  }
  // Missing files and folders resolve through their nearest existing folder.
  fs::path gone = dir / "photos" / "new" / "b.jpg";
  EXPECT_EQ(VolumeInfo::forPath(gone, table)->mountPath(), disk);
  // photos exists and resolves to disk/DCIM; the missing rest, new/b.jpg, is then appended
  // unchanged.
  EXPECT_EQ(VolumeInfo::forPath(gone, table)->relativePath(gone), "/DCIM/new/b.jpg");
  // A volume whose mount point is reached through a link works the same.
  VolumeInfo byLink("v", "disk", dir / "link");
  EXPECT_EQ(byLink.relativePath(disk / "DCIM" / "a.jpg"), "/DCIM/a.jpg");
  // disk lies directly in the temporary folder, so ".." arrives there whether it is applied before
  // or after the link is followed. This case doesn't tell the two orders apart.
  EXPECT_EQ(VolumeInfo::resolvedPath(dir / "link" / ".." / "photos"), (disk / "DCIM").string());
}

// Uses the real mounts of the machine, so it checks just what holds on any of them: "/" has a
// volume with an id, comes first in the list and has the same id there. The temporary path doesn't
// exist, and still needs a volume.
TEST(VolumeInfo, ReadsThisMachine) {
  auto root = VolumeInfo::forPath("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->mountPath(), fs::path("/"));
  EXPECT_FALSE(root->uuid().empty());
  test::TempDir dir;
  auto temp = VolumeInfo::forPath(dir / "not" / "yet" / "there.jpg");
  ASSERT_TRUE(temp.has_value());
  auto volumes = VolumeInfo::mounted();
  ASSERT_FALSE(volumes.empty());
  EXPECT_EQ(volumes.front().mountPath(), fs::path("/"));
  EXPECT_EQ(volumes.front().uuid(), root->uuid());
}

TEST(FilePath, JoinsTheMountPathAndTheRelativePath) {
  // A missing mount path stands for a volume that is known but not mounted.
  auto volume = [](std::string uuid, std::optional<std::string> mount) {
    Catalog::Volume v;
    v.uuid = std::move(uuid);
    v.name = v.uuid;
    v.mountPath = std::move(mount);
    return v;
  };
  const std::vector<Catalog::Volume> volumes = {
      volume("root", "/"),
      volume("x", "/Volumes/X"),
      volume("slash", "/media/u/S/"),
      volume("offline", std::nullopt),
      volume("twice", std::nullopt),
      volume("twice", "/media/u/T"),
  };
  struct Case {
    std::string volume;
    std::string relativePath;
    std::optional<fs::path> file;
  };
  const std::vector<Case> cases = {
      {"root", "/Users/a/b.jpg", fs::path("/Users/a/b.jpg")},
      {"x", "/c/d.mov", fs::path("/Volumes/X/c/d.mov")},
      {"x", "c/d.mov", fs::path("/Volumes/X/c/d.mov")},
      {"slash", "/e.jpg", fs::path("/media/u/S/e.jpg")},
      {"x", "", fs::path("/Volumes/X")},
      {"offline", "/f.jpg", std::nullopt},
      {"gdrive:someone", "/g.jpg", std::nullopt},
      {"twice", "/h.jpg", std::nullopt},  // the first volume of that id decides
  };
  // filePath finds the volume by the item's id and joins its mount path with the relative path,
  // giving exactly one slash between them, or none after the mount path when the relative path is
  // empty. An unknown id gives no file, as does a volume without a mount path.
  for (const Case& c : cases) {
    Catalog::Item item;
    item.volumeUUID = c.volume;
    item.relativePath = c.relativePath;
    EXPECT_EQ(filePath(volumes, item), c.file) << c.volume << " " << c.relativePath;
  }
}

}  // namespace
}  // namespace quorvin
