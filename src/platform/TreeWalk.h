#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace quorvin {

// One entry of a folder that is not itself a folder, as lstat describes it.
struct TreeEntry {
  std::filesystem::path path;
  std::string_view name;
  bool described = false;  // false when lstat failed; the fields below are then zero
  bool regular = false;    // a regular file (a symbolic link never is)
  double mtime = 0;        // seconds since 1970
  int64_t size = 0;
};

// What a walk could not see.
struct TreeWalkResult {
  // Nothing is at the root, or it is no folder: the walk met no entry.
  bool rootMissing = false;
  // Folders whose entries were not all listed: unreadable ones, the mount
  // points of other filesystems, and folders so deep that the paths in them
  // would be longer than PATH_MAX allows. The root itself when it could not be read.
  std::vector<std::filesystem::path> unread;
};

// Walks the folder depth first, each folder's names in byte order, without
// following symbolic links and without entering another filesystem than the
// root's. Hidden names (a leading ".") are passed over unseen. Each folder is
// entered only when `enter` (given its path and name) says so; every other
// entry is handed to `visit`. Folders are opened without blocking, relative
// to their parent's descriptor, so a link swapped in mid-walk is not followed.
TreeWalkResult walkTree(const std::filesystem::path& root,
                        const std::function<bool(const std::filesystem::path& folder, std::string_view name)>& enter,
                        const std::function<void(const TreeEntry& entry)>& visit);

}  // namespace quorvin
