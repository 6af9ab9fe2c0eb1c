#include "indexer/VolumeInfo.h"

#include <set>
#include <string_view>

#include "platform/MountTable.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

VolumeInfo volumeOf(const MountTable& table, const MountEntry& entry) {
  // A mount of one folder of a filesystem shares the filesystem's UUID with
  // its other mounts but not their relative paths: it is named by its place.
  bool whole = entry.root == "/";
  std::optional<std::string> uuid = whole ? table.uuidOf(entry) : std::nullopt;
  std::optional<std::string> label = whole ? table.labelOf(entry) : std::nullopt;
  std::string last = entry.mountPoint == "/" ? "/" : fs::path(entry.mountPoint).filename().string();
  return VolumeInfo(uuid ? *uuid : "path:" + entry.mountPoint, label && !label->empty() ? *label : last,
                    entry.mountPoint);
}

}  // namespace

std::string VolumeInfo::resolvedPath(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path existing = fs::path(withoutTrailingSlashes(absolute.lexically_normal().string()));
  std::vector<fs::path> missing;
  while (!fs::exists(existing, ec) && existing.has_relative_path()) {
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  fs::path real = fs::canonical(existing, ec);
  if (ec) real = existing;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) real /= *it;
  return withoutTrailingSlashes(real.string());
}

std::optional<VolumeInfo> VolumeInfo::forPath(const fs::path& path) {
  auto table = MountTable::current();
  if (!table) return std::nullopt;
  return forPath(path, *table);
}

std::optional<VolumeInfo> VolumeInfo::forPath(const fs::path& path, const MountTable& table) {
  // A path on a system mount (/proc, /dev/shm, ...) is on no user volume.
  auto entry = table.mountOf(resolvedPath(path));
  if (!entry || !MountTable::holdsUserFiles(*entry)) return std::nullopt;
  return volumeOf(table, *entry);
}

std::vector<VolumeInfo> VolumeInfo::mounted() {
  auto table = MountTable::current();
  if (!table) return {};
  return mounted(*table);
}

std::vector<VolumeInfo> VolumeInfo::mounted(const MountTable& table) {
  std::vector<VolumeInfo> volumes;
  std::set<std::string> seen;
  for (const auto& entry : table.userVolumes()) {
    VolumeInfo volume = volumeOf(table, entry);
    if (seen.insert(volume.uuid()).second) volumes.push_back(std::move(volume));
  }
  return volumes;
}

std::string VolumeInfo::relativePath(const fs::path& of) const {
  std::string p = resolvedPath(of);
  std::string m = resolvedPath(mountPath_);
  if (m == "/") return p;
  if (isPathPrefix(m, p)) return p.substr(m.size());
  return p;
}

fs::path VolumeInfo::absolutePath(const std::string& relativePath) const {
  if (mountPath_.string() == "/") return fs::path(relativePath);
  size_t start = relativePath.find_first_not_of('/');
  if (start == std::string::npos) return mountPath_;
  return mountPath_ / relativePath.substr(start);
}

std::optional<fs::path> filePath(const std::vector<CatalogRecords::Volume>& volumes, const CatalogRecords::Item& item) {
  for (const CatalogRecords::Volume& volume : volumes) {
    if (volume.uuid != item.volumeUUID) continue;
    if (!volume.mountPath) return std::nullopt;
    const std::string& mount = *volume.mountPath;
    if (mount == "/") return fs::path(item.relativePath);
    // Appended as one more component: one "/" between the two.
    std::string_view base = mount;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    std::string_view rest = item.relativePath;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return fs::path(std::string(base));
    return fs::path(std::string(base) + "/" + std::string(rest));
  }
  return std::nullopt;
}

}  // namespace quorvin
