#include "platform/PrivateFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "platform/Files.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kOthersBits = 077;
// Deeper than any folder of the agent's own; bounds the descriptors held.
constexpr int kMaxDepth = 16;

fs::path withoutTrailingSlash(const fs::path& path) { return path.filename().empty() ? path.parent_path() : path; }

// Calls `visit` with the name of each entry of the open folder `dir` but
// "." and "..", reading through a descriptor of its own.
void forEachEntry(int dir, const std::function<void(const char* name)>& visit) {
  int listed = ::dup(dir);
  if (listed < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed), ::closedir);
  if (!listing) {
    ::close(listed);
    return;
  }
  while (dirent* entry = ::readdir(listing.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) visit(entry->d_name);
  }
}

// Takes the group and other bits off the entry `name` of the open folder
// `dir`, and for a folder off everything under it.
size_t tightenEntry(int dir, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
  size_t changed = 0;
  // With the link refused, an entry changed into a link meanwhile is not followed.
  if ((st.st_mode & kOthersBits) != 0 &&
      ::fchmodat(dir, name, st.st_mode & 07777 & ~kOthersBits, AT_SYMLINK_NOFOLLOW) == 0) {
    ++changed;
  }
  if (!S_ISDIR(st.st_mode) || depth >= kMaxDepth) return changed;
  FileDescriptor fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return changed;
  forEachEntry(fd.get(), [&](const char* entry) { changed += tightenEntry(fd.get(), entry, depth + 1); });
  return changed;
}

}  // namespace

void makePrivateFolder(const fs::path& path) {
  const fs::path folder = withoutTrailingSlash(path);
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // Exactly 0700 even under a umask that takes owner bits away.
    if (::chmod(folder.c_str(), 0700) != 0) {
      throw fs::filesystem_error("cannot set mode", folder, std::error_code(errno, std::generic_category()));
    }
    return;
  }
  const int error = errno;
  std::error_code ec;
  if (error == EEXIST && fs::is_directory(folder, ec)) return;
  throw fs::filesystem_error("cannot create folder", folder, std::error_code(error, std::generic_category()));
}

bool makePrivateFile(const fs::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  // Left at what the umask gave when this fails: never wider than 0600.
  [[maybe_unused]] const int exact = ::fchmod(fd.get(), 0600);
  return true;
}

size_t tightenFolder(const fs::path& path, const std::function<bool(std::string_view name)>& ours) {
  const fs::path folder = withoutTrailingSlash(path);
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  size_t changed = 0;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & kOthersBits) != 0 &&
      ::fchmod(fd.get(), st.st_mode & 07777 & ~kOthersBits) == 0) {
    ++changed;
  }
  forEachEntry(fd.get(), [&](const char* entry) {
    if (ours(entry)) changed += tightenEntry(fd.get(), entry, 0);
  });
  return changed;
}

}  // namespace quorvin
