#include "platform/FolderEvents.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/MountTable.h"
#include "platform/PollThread.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFolderMask =
    IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string joinPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

std::string normalPath(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  return withoutTrailingSlashes(absolute.lexically_normal().string());
}

// The ignored folders as paths built from the root: each as written, and,
// when its real location lies below the root's real location, as reached
// through the root (a root given through a symbolic link).
std::vector<std::string> ignoredForms(const std::string& root, const std::vector<fs::path>& ignored) {
  std::vector<std::string> forms;
  std::error_code ec;
  std::string realRoot = fs::canonical(root, ec).string();
  if (ec) realRoot.clear();
  for (const auto& folder : ignored) {
    if (folder.empty()) continue;
    forms.push_back(normalPath(folder));
    std::error_code realError;
    std::string real = fs::weakly_canonical(folder, realError).string();
    if (realError || realRoot.empty() || !isPathPrefix(realRoot, real)) continue;
    std::string rest = realRoot == "/" ? real.substr(1) : real.substr(realRoot.size());
    if (rest.starts_with('/')) rest.erase(0, 1);
    std::string form = normalPath(rest.empty() ? root : joinPath(root, rest));
    if (form != forms.back()) forms.push_back(form);
  }
  return forms;
}

// One batch being gathered: each path once, in the order it first changed,
// and the folders that moved away.
struct Batch {
  std::vector<fs::path> paths;
  std::unordered_set<std::string> seen;
  std::vector<fs::path> foldersGone;
  std::unordered_set<std::string> seenGone;
  void add(const std::string& path) {
    if (seen.insert(path).second) paths.emplace_back(path);
  }
  void addGoneFolder(const std::string& path) {
    if (seenGone.insert(path).second) foldersGone.emplace_back(path);
  }
  bool empty() const { return paths.empty(); }
  FolderEvents::Changes take() {
    seen.clear();
    seenGone.clear();
    return {std::exchange(paths, {}), std::exchange(foldersGone, {})};
  }
};

// What a walk reports of the files it meets.
enum class Report { nothing, everything, newlyWatched };

class Watch {
 public:
  Watch(std::string root, double latency, std::vector<std::string> ignored, FolderEvents::Handler handler,
        std::shared_ptr<std::atomic<bool>> watching)
      : root_(std::move(root)),
        latency_(latency),
        ignored_(std::move(ignored)),
        handler_(std::move(handler)),
        watching_(std::move(watching)) {}

  // Opens the inotify instance and watches the tree; false when the root
  // cannot be watched.
  bool start() {
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    device_ = st.st_dev;
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd_.get() < 0) return false;
    // Without the mount table the watch still works, only not past an unmount.
    mounts_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    walk(root_, Report::nothing);
    noteWatching();
    return byPath_.contains(root_);
  }

  void run(int stopFd) {
    for (;;) {
      int timeout = -1;
      if (!batch_.empty() || rewalk_) {
        double left = secondsUntilDue();
        timeout = left <= 0 ? 0 : static_cast<int>(std::ceil(left * 1000));
      }
      // A negative descriptor is left out by poll.
      pollfd fds[3] = {{stopFd, POLLIN, 0}, {fd_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI | POLLERR, 0}};
      int ready = ::poll(fds, 3, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if ((fds[1].revents & POLLIN) != 0) readEvents();
      if ((fds[2].revents & (POLLPRI | POLLERR)) != 0) rearmIfMoved();
      if (secondsUntilDue() <= 0) deliver();
    }
  }

 private:
  bool ignored(const std::string& path) const {
    for (const auto& folder : ignored_) {
      if (isPathPrefix(folder, path)) return true;
    }
    return false;
  }

  // Until the next batch may go out: `latency` after the last one.
  double secondsUntilDue() const {
    if (!lastDelivery_) return 0;
    return latency_ - std::chrono::duration<double>(Clock::now() - *lastDelivery_).count();
  }

  void report(const std::string& path) {
    if (!ignored(path)) batch_.add(path);
  }

  // Records the watch of a folder; false when it was already known there.
  bool remember(int wd, const std::string& path) {
    auto known = byWatch_.find(wd);
    if (known != byWatch_.end()) {
      if (known->second == path) return false;
      forgetPath(known->second, wd);
      known->second = path;
    } else {
      byWatch_.emplace(wd, path);
    }
    byPath_[path] = wd;
    return true;
  }

  void forgetPath(const std::string& path, int wd) {
    auto it = byPath_.find(path);
    if (it != byPath_.end() && it->second == wd) byPath_.erase(it);
  }

  void noteWatching() { watching_->store(byPath_.contains(root_)); }

  // After a change of the mount table: watches the tree afresh when the root
  // is a folder again on a filesystem other than the one watched (a disk
  // mounted, or unmounted from over it), or after its watch ended.
  void rearmIfMoved() {
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (byPath_.contains(root_) && st.st_dev == device_) return;
    // The old watches end, or already ended with their filesystem; their
    // late IN_IGNORED events then find no folder.
    for (const auto& [wd, path] : byWatch_) ::inotify_rm_watch(fd_.get(), wd);
    byWatch_.clear();
    byPath_.clear();
    device_ = st.st_dev;
    walk(root_, Report::nothing);
    noteWatching();
  }

  // Drops the watches of a folder and every folder below it (it has moved
  // away; if it moved within the tree it is watched again under its new name).
  void unwatchTree(const std::string& folder) {
    std::vector<std::pair<std::string, int>> gone;
    if (auto it = byPath_.find(folder); it != byPath_.end()) gone.emplace_back(*it);
    std::string below = joinPath(folder, "");
    for (auto it = byPath_.lower_bound(below); it != byPath_.end() && it->first.starts_with(below); ++it) {
      gone.emplace_back(*it);
    }
    for (const auto& [path, wd] : gone) {
      ::inotify_rm_watch(fd_.get(), wd);
      byWatch_.erase(wd);
      byPath_.erase(path);
    }
  }

  // Watches the folder and every folder below it, and reports the files met.
  // Past the system's watch limit it still walks, to count the folders left
  // unwatched, and says so in the log the first time.
  void walk(const std::string& top, Report mode) {
    bool limitReached = false;
    int64_t unwatched = 0;
    std::vector<std::string> folders{top};
    while (!folders.empty()) {
      std::string folder = std::move(folders.back());
      folders.pop_back();
      if (ignored(folder)) continue;
      // Only the root may be reached through a symbolic link.
      struct stat st {};
      bool isTop = folder == root_;
      if ((isTop ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_dev != device_) {
        continue;
      }
      bool fresh = false;
      if (!limitReached) {
        int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kFolderMask | (isTop ? 0 : IN_DONT_FOLLOW));
        if (wd >= 0) {
          fresh = remember(wd, folder);
        } else if (errno == ENOSPC) {
          limitReached = true;
        } else {
          continue;
        }
      }
      if (limitReached && !byPath_.contains(folder)) ++unwatched;
      bool reportFiles = mode == Report::everything || (mode == Report::newlyWatched && fresh);
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string path = joinPath(folder, it->path().filename().native());
        std::error_code typeError;
        if (it->symlink_status(typeError).type() == fs::file_type::directory) {
          folders.push_back(std::move(path));
        } else if (reportFiles) {
          report(path);
        }
      }
    }
    if (unwatched > 0 && !limitLogged_) {
      limitLogged_ = true;
      log("batas pengawasan folder tercapai: " + std::to_string(unwatched) + " folder di " + root_ +
          " tidak diawasi; perubahannya baru terlihat saat scan berikutnya (naikkan fs.inotify.max_user_watches)");
    }
  }

  void readEvents() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        handle(*event);
      }
    }
  }

  void handle(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      rewalk_ = true;
      return;
    }
    auto folder = byWatch_.find(event.wd);
    if (folder == byWatch_.end()) return;
    if ((event.mask & IN_IGNORED) != 0) {
      bool wasRoot = folder->second == root_;
      forgetPath(folder->second, event.wd);
      byWatch_.erase(folder);
      noteWatching();
      // Its filesystem may have come back before this late notice did.
      if (wasRoot) rearmIfMoved();
      return;
    }
    if (event.len == 0) return;
    std::string path = joinPath(folder->second, std::string_view(event.name));
    if (ignored(path)) return;
    batch_.add(path);
    if ((event.mask & IN_ISDIR) == 0) return;
    if ((event.mask & IN_MOVED_FROM) != 0) {
      batch_.addGoneFolder(path);
      unwatchTree(path);
    }
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) walk(path, Report::everything);
  }

  void deliver() {
    if (rewalk_) {
      rewalk_ = false;
      walk(root_, Report::newlyWatched);
    }
    if (batch_.empty()) return;
    lastDelivery_ = Clock::now();
    callHandler("folder watch", [&] { handler_(batch_.take()); });
  }

  std::string root_;
  double latency_;
  std::vector<std::string> ignored_;
  FolderEvents::Handler handler_;
  std::shared_ptr<std::atomic<bool>> watching_;
  FileDescriptor fd_{-1};
  FileDescriptor mounts_{-1};
  dev_t device_ = 0;
  std::unordered_map<int, std::string> byWatch_;
  std::map<std::string, int> byPath_;
  Batch batch_;
  bool rewalk_ = false;
  bool limitLogged_ = false;  // the watch limit was reported in the log
  std::optional<Clock::time_point> lastDelivery_;
};

}  // namespace

FolderEvents::FolderEvents(const fs::path& root, double latency, const std::vector<fs::path>& ignored,
                           const std::string& threadName, Handler handler) {
  std::string top = normalPath(root);
  auto watch = std::make_shared<Watch>(top, std::isfinite(latency) ? std::max(latency, 0.0) : 0.0,
                                       ignoredForms(top, ignored), std::move(handler), watching_);
  if (!watch->start()) return;
  thread_ = std::make_unique<PollThread>(threadName, [watch](int stopFd) { watch->run(stopFd); });
}

FolderEvents::~FolderEvents() = default;

}  // namespace quorvin
