#include "platform/TreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "platform/Files.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The longest path the system takes (PATH_MAX counts the closing NUL).
constexpr size_t kLongestPath = PATH_MAX - 1;

// The folder is gone or was replaced by something else since it was seen.
bool vanished(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

// The entry's path in the folder, as fs::path's `/` would make it.
std::string joined(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

class Walker {
 public:
  Walker(const std::function<bool(const fs::path&, std::string_view)>& enter,
         const std::function<void(const TreeEntry&)>& visit, TreeWalkResult& result)
      : enter_(enter), visit_(visit), result_(result) {}

  // Lists the open folder and walks what it holds. Each folder down the
  // walk keeps its path as plain text: a std::filesystem::path holds a copy
  // of every one of its components, which over a deep tree costs the square
  // of its depth in components.
  void walk(int fd, const std::string& path) {
    std::vector<std::string> names;
    if (!list(fd, names)) result_.unread.push_back(path);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string child = joined(path, name);
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        visit_(TreeEntry{child, name});
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        visit_(TreeEntry{child, name, true, S_ISREG(st.st_mode) != 0, modificationTime(st),
                         static_cast<int64_t>(st.st_size)});
        continue;
      }
      // Not entered: a folder on another filesystem, and one so deep that no
      // path in it is short enough for the system.
      if (child.size() + 2 > kLongestPath || st.st_dev != device_) {
        result_.unread.push_back(child);
        continue;
      }
      if (!enter_(child, name)) continue;
      FileDescriptor sub(::openat(fd, name.c_str(), kFolderFlags));
      if (sub.get() < 0) {
        if (!vanished(errno)) result_.unread.push_back(child);
        continue;
      }
      struct stat opened {};
      if (::fstat(sub.get(), &opened) != 0 || opened.st_dev != device_) {
        result_.unread.push_back(child);
        continue;
      }
      walk(sub.get(), child);
    }
  }

  dev_t device_ = 0;

 private:
  // The names in the folder apart from hidden ones; false when the listing
  // broke off.
  static bool list(int fd, std::vector<std::string>& names) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      ::close(copy);
      return false;
    }
    bool complete = true;
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        complete = errno == 0;
        break;
      }
      if (entry->d_name[0] == '.') continue;
      names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return complete;
  }

  const std::function<bool(const fs::path&, std::string_view)>& enter_;
  const std::function<void(const TreeEntry&)>& visit_;
  TreeWalkResult& result_;
};

}  // namespace

TreeWalkResult walkTree(const fs::path& root, const std::function<bool(const fs::path&, std::string_view)>& enter,
                        const std::function<void(const TreeEntry&)>& visit) {
  TreeWalkResult result;
  FileDescriptor fd(::open(root.c_str(), kFolderFlags));
  if (fd.get() < 0) {
    if (vanished(errno)) {
      result.rootMissing = true;
    } else {
      result.unread.push_back(root);
    }
    return result;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    result.unread.push_back(root);
    return result;
  }
  Walker walker(enter, visit, result);
  walker.device_ = st.st_dev;
  walker.walk(fd.get(), root.native());
  return result;
}

}  // namespace quorvin
