#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin {

// One line of a mountinfo table, its text fields decoded.
struct MountEntry {
  int id = 0;
  int parentID = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;        // the folder of the filesystem mounted here ("/" for all of it)
  std::string mountPoint;  // where it is mounted
  std::string fsType;
  std::string source;  // such as "/dev/sdb1"
  bool operator==(const MountEntry&) const = default;
};

// Decodes the octal escapes ("\040" for a space) of a mountinfo field.
std::string decodeMountField(std::string_view field);
// Decodes the "\xHH" escapes of a /dev/disk/by-label or by-uuid name.
std::string decodeDiskName(std::string_view name);
// Every well-formed line of a mountinfo text, in order; other lines are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The mounted filesystems with the ids and labels the system gives them.
// Immutable once built.
class MountTable {
 public:
  // byUUID and byLabel are folders of links named by id or label that point
  // at the device ("../../sdb1"); a missing folder gives no ids or labels.
  MountTable(std::string_view mountInfo, const std::filesystem::path& byUUID, const std::filesystem::path& byLabel);
  // The table of this process (/proc/self/mountinfo, /dev/disk/by-uuid,
  // /dev/disk/by-label); absent when the mountinfo cannot be read.
  static std::optional<MountTable> current();

  const std::vector<MountEntry>& entries() const { return entries_; }

  // The mount that holds an absolute, resolved path: the longest mount point
  // that is a whole-component prefix of it; of several mounts on one point,
  // the last (the one on top).
  std::optional<MountEntry> mountOf(std::string_view path) const;
  // The filesystem UUID and label of the device mounted by the entry.
  std::optional<std::string> uuidOf(const MountEntry& entry) const;
  std::optional<std::string> labelOf(const MountEntry& entry) const;
  // The mounts a user's files can live on: "/" first, then in table order
  // every other mount that holds user files (see holdsUserFiles), leaving out
  // mounts covered by a later one on the same point.
  std::vector<MountEntry> userVolumes() const;
  // The removable disks among the user volumes (see isRemovableDisk).
  std::vector<MountEntry> removableDisks() const;

  // "/", or a mount outside the system folders of a filesystem that stores
  // files: a block device, a btrfs subvolume, a network share (nfs, cifs),
  // fuse, tmpfs; not a kernel interface such as proc, sysfs or cgroup.
  static bool holdsUserFiles(const MountEntry& entry);
  // A block device mounted below /media, /run/media or /mnt: a disk the user
  // plugs in and ejects, scanned when it comes.
  static bool isRemovableDisk(const MountEntry& entry);

 private:
  struct DiskNames {
    std::map<std::string, std::string> byDevice;    // device file name ("sdb1") -> name
    std::map<unsigned long, std::string> byNumber;  // device number -> name
  };
  static DiskNames readDiskNames(const std::filesystem::path& folder);
  static std::optional<std::string> lookup(const DiskNames& names, const MountEntry& entry);
  bool covered(size_t index) const;

  std::vector<MountEntry> entries_;
  DiskNames uuids_;
  DiskNames labels_;
};

// The folders of the operating system, never indexed and never a user
// volume's place; "/run/media" below "/run" is the user's.
const std::vector<std::string>& systemFolders();
inline constexpr std::string_view kRunMedia = "/run/media";
// True when the absolute path is a system folder or lies below one.
bool inSystemFolder(std::string_view path);

// The path text without its trailing "/"s; "/" itself stays.
std::string withoutTrailingSlashes(std::string path);

// True when prefix is path itself or a folder above it, comparing whole
// components ("/media/u/CAM" is not a prefix of "/media/u/CAM2").
bool isPathPrefix(std::string_view prefix, std::string_view path);

}  // namespace quorvin
