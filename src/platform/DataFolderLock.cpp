/*
 * Folder, lock file and flock are tried in that order, and the first step that fails decides the
 * status, which starts out as failed.
 */
#include "platform/DataFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/PrivateFiles.h"

namespace quorvin {

namespace fs = std::filesystem;

DataFolderLock::DataFolderLock(const fs::path& folder) {
  try {
    makePrivateFolder(folder);
  } catch (const fs::filesystem_error& e) {
    error_ = folder.string() + ": " + e.code().message();
    return;
  }
  const fs::path file = fileIn(folder);
  fd_.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd_.get() < 0) {
    error_ = file.string() + ": " + std::strerror(errno);
    return;
  }
  // The lock belongs to this open descriptor and lasts until it closes; EWOULDBLOCK means another
  // open holds it.
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
    status_ = Status::locked;
  } else if (errno == EWOULDBLOCK) {
    status_ = Status::heldElsewhere;
  } else {
    error_ = file.string() + ": " + std::strerror(errno);
  }
}

}  // namespace quorvin
