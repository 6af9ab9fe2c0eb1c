/*
 * Parses the text of mountinfo into entries and answers which mount holds a path, which volumes
 * may hold user files and which of those are removable disks. A table is a snapshot: current()
 * reads the live file, and the constructor parses it together with the UUID and label links. The
 * order of the entries matters throughout, because a later mount on the same point hides the
 * earlier one. Paths are compared as text, without resolving links.
 */
#include "platform/MountTable.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <set>

#include "platform/Files.h"
#include "platform/PlainText.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The whole text must be the number: an empty field, or one with a trailing character such as
// "8x", is refused.
template <class T>
bool parseNumber(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Strictly below the folder: "/media/usb" is under "/media", but "/media" itself is not.
bool underFolder(std::string_view folder, std::string_view path) {
  return path.size() > folder.size() && isPathPrefix(folder, path);
}

// Filesystems that are windows on the kernel or mount triggers, never a place for files.
bool isKernelInterface(std::string_view type) {
  static const std::set<std::string_view> kTypes = {
      "proc",      "sysfs",  "devtmpfs",    "devpts",  "cgroup",   "cgroup2",    "mqueue",   "debugfs",
      "tracefs",   "bpf",    "securityfs",  "pstore",  "configfs", "fusectl",    "hugetlbfs", "autofs",
      "binfmt_misc", "nsfs", "efivarfs", "rpc_pipefs", "selinuxfs", "nfsd"};
  return kTypes.contains(type);
}

}  // namespace

const std::vector<std::string>& systemFolders() {
  static const std::vector<std::string> kFolders = {"/proc", "/sys", "/dev", "/run",  "/boot", "/snap", "/usr",
                                                    "/bin",  "/sbin", "/lib", "/lib64", "/etc", "/var"};
  return kFolders;
}

bool inSystemFolder(std::string_view path) {
  // Tested first, so that this exception wins over a system folder that contains it.
  if (isPathPrefix(kRunMedia, path)) return false;
  for (const auto& folder : systemFolders()) {
    if (isPathPrefix(folder, path)) return true;
  }
  return false;
}

// A lone "/" is kept: "/mnt//" becomes "/mnt", and "//" becomes "/".
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Matches whole path components: "/media" is a prefix of "/media" and "/media/usb", but not of
// "/mediafiles". Apart from "/", the prefix must come without a trailing slash, since the
// character right after it has to be the slash.
bool isPathPrefix(std::string_view prefix, std::string_view path) {
  // The root already ends in its slash, so the general test below would look one character too far
  // and refuse "/home".
  if (prefix == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

std::string decodeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // The kernel writes a space, tab, newline or backslash in a field as a backslash and three
    // octal digits. "\040" gives 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal
    // digits after it is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
        isOctal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::string decodeDiskName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // udev escapes characters in link names as "\x" and two hex digits: "\x20" gives 2*16 + 0 =
    // 32, a space. Incomplete escapes are copied unchanged.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hexDigitValue(name[i + 2]) >= 0 &&
        hexDigitValue(name[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hexDigitValue(name[i + 2]) * 16 + hexDigitValue(name[i + 3])));
      i += 3;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

// A line that cannot be parsed is skipped on its own, so the rest of the table remains usable;
// empty text gives no entries.
std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto fields = splitFields(line);
    // Nine is the least a usable line has: six fixed fields, the dash, the type and the source.
    if (fields.size() < 9) continue;
    // The optional fields vary in number, so the dash has to be searched for, starting after the
    // fixed fields 0 to 5. With no optional field it is at 6, the type at 7 and the source at 8.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // Also catches a line without a dash, where the search ran to the end.
    if (dash + 2 >= fields.size()) continue;
    MountEntry entry;
    std::string_view device = fields[2];
    size_t colon = device.find(':');
    if (colon == std::string_view::npos || !parseNumber(fields[0], entry.id) ||
        !parseNumber(fields[1], entry.parentID) || !parseNumber(device.substr(0, colon), entry.major) ||
        !parseNumber(device.substr(colon + 1), entry.minor)) {
      continue;
    }
    entry.root = decodeMountField(fields[3]);
    entry.mountPoint = decodeMountField(fields[4]);
    entry.fsType = decodeMountField(fields[dash + 1]);
    entry.source = decodeMountField(fields[dash + 2]);
    if (entry.mountPoint.empty() || entry.mountPoint.front() != '/') continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

MountTable::MountTable(std::string_view mountInfo, const fs::path& byUUID, const fs::path& byLabel)
    : entries_(parseMountInfo(mountInfo)), uuids_(readDiskNames(byUUID)), labels_(readDiskNames(byLabel)) {}

std::optional<MountTable> MountTable::current() {
  auto text = readWholeFile("/proc/self/mountinfo");
  if (!text) return std::nullopt;
  return MountTable(*text, "/dev/disk/by-uuid", "/dev/disk/by-label");
}

// Indexes each link twice, by the file name of its target and by the device number. A folder that
// cannot be opened leaves both maps empty, and when two links lead to one device the first one
// read keeps its place.
MountTable::DiskNames MountTable::readDiskNames(const fs::path& folder) {
  DiskNames names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = decodeDiskName(it->path().filename().string());
    std::error_code linkError;
    fs::path target = fs::read_symlink(it->path(), linkError);
    // A link to "../../sda1" is stored under "sda1"; this needs only the link's text, so it works
    // even where the device does not exist.
    if (!linkError && !target.filename().empty()) names.byDevice.emplace(target.filename().string(), name);
    struct stat st {};
    // stat follows the link, so st_rdev is the number of the device itself.
    if (::stat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) names.byNumber.emplace(st.st_rdev, name);
  }
  return names;
}

std::optional<std::string> MountTable::lookup(const DiskNames& names, const MountEntry& entry) {
  // Major 0 marks a filesystem without a block device of its own number, so the number would match
  // nothing useful.
  if (entry.major != 0) {
    auto it = names.byNumber.find(makedev(entry.major, entry.minor));
    if (it != names.byNumber.end()) return it->second;
  }
  // Filesystems with an anonymous device number (btrfs) and recorded tables:
  // match the device file's name.
  if (entry.source.rfind("/dev/", 0) == 0) {
    auto it = names.byDevice.find(fs::path(entry.source).filename().string());
    if (it != names.byDevice.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> MountTable::uuidOf(const MountEntry& entry) const { return lookup(uuids_, entry); }

std::optional<std::string> MountTable::labelOf(const MountEntry& entry) const { return lookup(labels_, entry); }

std::optional<MountEntry> MountTable::mountOf(std::string_view path) const {
  const MountEntry* best = nullptr;
  for (const auto& entry : entries_) {
    if (!isPathPrefix(entry.mountPoint, path)) continue;
    // The longest matching mount point wins: for "/mnt/usb/a", "/mnt/usb" beats "/mnt" and "/".
    // Two matches of equal length are the same point, and ">=" then picks the later mount, which
    // lies on top.
    if (best == nullptr || entry.mountPoint.size() >= best->mountPoint.size()) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

bool MountTable::covered(size_t index) const {
  for (size_t later = index + 1; later < entries_.size(); ++later) {
    if (entries_[later].mountPoint == entries_[index].mountPoint) return true;
  }
  return false;
}

bool MountTable::holdsUserFiles(const MountEntry& entry) {
  // The root counts whatever its filesystem type.
  if (entry.mountPoint == "/") return true;
  return !inSystemFolder(entry.mountPoint) && !isKernelInterface(entry.fsType);
}

bool MountTable::isRemovableDisk(const MountEntry& entry) {
  return entry.source.rfind("/dev/", 0) == 0 &&
         (underFolder("/media", entry.mountPoint) || underFolder(kRunMedia, entry.mountPoint) ||
          underFolder("/mnt", entry.mountPoint));
}

std::vector<MountEntry> MountTable::userVolumes() const {
  std::vector<MountEntry> volumes;
  // The root goes first, wherever it stands in the table; mountOf picks the topmost of several
  // stacked there, and the loop below leaves "/" out so it is not listed twice.
  if (auto root = mountOf("/"); root && root->mountPoint == "/") volumes.push_back(*root);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& entry = entries_[i];
    if (entry.mountPoint != "/" && !covered(i) && holdsUserFiles(entry)) volumes.push_back(entry);
  }
  return volumes;
}

std::vector<MountEntry> MountTable::removableDisks() const {
  std::vector<MountEntry> disks = userVolumes();
  std::erase_if(disks, [](const MountEntry& entry) { return !isRemovableDisk(entry); });
  return disks;
}

}  // namespace quorvin
