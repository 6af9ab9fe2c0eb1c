#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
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
  if (::fchmod(fd, 0644) != 0) fail("cannot set mode");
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
  FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  auto fail = [&](const char* what) {
    throw fs::filesystem_error(what, target, std::error_code(errno, std::generic_category()));
  };
  if (fd.get() < 0) fail("cannot open");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("cannot read size");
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

std::optional<std::string> readWholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

}  // namespace quorvin
