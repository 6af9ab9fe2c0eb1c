#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/CatalogRecords.h"

namespace quorvin {

class MountTable;

// A mounted volume: its id in the catalog, its display name and its mount
// point, with the conversion between file paths and volume-relative paths.
// An immutable value; every operation may run on any thread.
class VolumeInfo {
 public:
  VolumeInfo(std::string uuid, std::string name, std::filesystem::path mountPath)
      : uuid_(std::move(uuid)), name_(std::move(name)), mountPath_(std::move(mountPath)) {}

  // The filesystem UUID, or "path:" + the mount point when it has none (and
  // for a mount of only a folder of a filesystem).
  const std::string& uuid() const { return uuid_; }
  // The filesystem label, else the mount point's last component ("/" for the root).
  const std::string& name() const { return name_; }
  const std::filesystem::path& mountPath() const { return mountPath_; }

  // The volume that holds the path, even when the path does not exist (yet
  // or any more): found from the real path of its nearest existing folder.
  // Absent for a path on a mount that is no user volume (a system folder's
  // or a kernel interface's): every volume found is one `mounted` lists.
  static std::optional<VolumeInfo> forPath(const std::filesystem::path& path);
  static std::optional<VolumeInfo> forPath(const std::filesystem::path& path, const MountTable& table);
  // The root volume and every other mount a user's files can live on (see
  // MountTable::userVolumes), one per id.
  static std::vector<VolumeInfo> mounted();
  static std::vector<VolumeInfo> mounted(const MountTable& table);

  // The real path relative to this volume, with its leading "/"; on the root
  // volume the real path itself, "" for the mount point, and the real path
  // unchanged when it lies outside the volume.
  std::string relativePath(const std::filesystem::path& of) const;
  // The inverse of relativePath for this volume.
  std::filesystem::path absolutePath(const std::string& relativePath) const;

  // The absolute path with "." and ".." taken out and every existing folder
  // resolved through its symbolic links; the missing rest is kept as written.
  static std::string resolvedPath(const std::filesystem::path& path);

 private:
  std::string uuid_;
  std::string name_;
  std::filesystem::path mountPath_;
};

// Where the item's file is while its volume is mounted: the first volume of
// the list with the item's id; none when there is no such volume or it has
// no mount path. On a volume mounted at "/" the relative path is the whole
// path; elsewhere it is appended to the mount path. Existence is not tested.
std::optional<std::filesystem::path> filePath(const std::vector<CatalogRecords::Volume>& volumes,
                                              const CatalogRecords::Item& item);

}  // namespace quorvin
