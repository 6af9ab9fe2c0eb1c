#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorvin {

namespace fs = std::filesystem;

double modificationTime(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

FileDescriptor::~FileDescriptor() { reset(); }

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // errors on close are of no use here
  fd_ = fd;
}

void writeFileAtomically(const fs::path& target, std::string_view bytes) {
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string name = ".";  // appended, not concatenated: g++ 12 warns wrongly (-Wrestrict) on "." + text
  name += target.filename().string();
  name += ".XXXXXX";
  std::string pattern = (folder / name).string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    throw fs::filesystem_error("cannot create temporary file", folder, std::error_code(errno, std::generic_category()));
  }
  auto fail = [&](const char* what) {
    std::error_code ec(errno, std::generic_category());
    ::close(fd);
    ::unlink(pattern.c_str());
    throw fs::filesystem_error(what, target, ec);
  };
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Private whatever the umask: every file the agent rewrites is in its data folder.
  if (::fchmod(fd, 0600) != 0) fail("cannot set mode");
  if (::close(fd) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::unlink(pattern.c_str());
    throw fs::filesystem_error("cannot close", target, ec);
  }
  if (::rename(pattern.c_str(), target.c_str()) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::unlink(pattern.c_str());
    throw fs::filesystem_error("cannot rename", target, ec);
  }
}

void writeFileAtomically(const fs::path& target, const std::vector<uint8_t>& bytes) {
  writeFileAtomically(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void appendWhole(const fs::path& target, std::string_view bytes) {
  // Non-blocking, so that a fifo without a reader fails instead of waiting.
  FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
  auto fail = [&](const char* what) {
    throw fs::filesystem_error(what, target, std::error_code(errno, std::generic_category()));
  };
  if (fd.get() < 0) fail("cannot open");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("cannot read size");
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    fail("not a regular file");
  }
  ssize_t n;
  do {
    n = ::write(fd.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(bytes.size())) return;
  const int error = n < 0 ? errno : ENOSPC;
  if (n > 0) {
    // A part of the bytes would leave a broken record at the end. When the
    // cut fails too nothing more can be done; the write's error is reported.
    [[maybe_unused]] const int cut = ::ftruncate(fd.get(), st.st_size);
  }
  errno = error;
  fail("cannot write");
}

bool isPlainFile(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> readWholeFile(const fs::path& file, size_t maxBytes, Links links) {
  // Checked before the open too, so that no device is ever opened.
  struct stat st {};
  const bool follow = links == Links::follow;
  if ((follow ? ::stat(file.c_str(), &st) : ::lstat(file.c_str(), &st)) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<uintmax_t>(st.st_size) > maxBytes) return std::nullopt;
  // The size stated is only a hint: files of /proc state 0, and a file may grow.
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    if (static_cast<size_t>(n) > maxBytes - bytes.size()) return std::nullopt;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace quorvin
