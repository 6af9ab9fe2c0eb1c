#include "indexer/Trash.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "indexer/VolumeInfo.h"
#include "platform/MountTable.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

fs::path homeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "/";
}

// A shared ".Trash" folder counts only when it is a real folder with the
// sticky bit, so no user can plant entries for another.
bool sharedTrashUsable(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

TrashIndex::Places TrashIndex::Places::current() {
  Places places;
  // A relative XDG_DATA_HOME is invalid and ignored.
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  places.dataHome = dataHome != nullptr && dataHome[0] == '/' ? fs::path(dataHome) : homeFolder() / ".local/share";
  auto volume = VolumeInfo::forPath(places.dataHome);
  places.homeMount = volume ? volume->mountPath() : fs::path("/");
  places.uid = ::getuid();
  return places;
}

std::vector<fs::path> TrashIndex::directories(const std::string& mount) {
  return directories(mount, Places::current());
}

std::vector<fs::path> TrashIndex::directories(const std::string& mount, const Places& places) {
  std::string at = withoutTrailingSlashes(mount);
  if (at == withoutTrailingSlashes(places.homeMount.string())) return {places.dataHome / "Trash" / "files"};
  std::string uid = std::to_string(places.uid);
  fs::path top(at);
  std::vector<fs::path> folders;
  if (sharedTrashUsable(top / ".Trash")) folders.push_back(top / ".Trash" / uid / "files");
  folders.push_back(top / (".Trash-" + uid) / "files");
  return folders;
}

std::optional<bool> TrashIndex::holds(const std::string& mount, const std::string& name, int64_t size) {
  return holds(mount, name, size, Places::current());
}

std::optional<bool> TrashIndex::holds(const std::string& mount, const std::string& name, int64_t size,
                                      const Places& places) {
  // Only a name at the top level of the trash is looked up.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  bool unsure = false;
  for (const auto& folder : directories(mount, places)) {
    struct stat st {};
    if (::lstat((folder / name).c_str(), &st) != 0) {
      if (errno != ENOENT) unsure = true;
    } else if (static_cast<int64_t>(st.st_size) == size) {
      return true;
    } else {
      unsure = true;
    }
  }
  if (unsure) return std::nullopt;
  return false;
}

}  // namespace quorvin
