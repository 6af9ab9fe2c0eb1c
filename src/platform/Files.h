#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace quorvin {

// Writes the bytes to a new temporary file in the target's folder, then
// renames it over the target, so readers never see a half-written file. The
// file has mode 0600 whatever the umask: only its owner may read it.
// Throws std::filesystem::filesystem_error and leaves no temporary file behind.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);
void writeFileAtomically(const std::filesystem::path& target, const std::vector<uint8_t>& bytes);

// Adds the bytes at the end of the file (created with mode 0600 when it does
// not exist) in one write; a write that stops short is cut back off, so the
// file holds all of the bytes or none. Only a regular file (links followed)
// is written, and the open never waits. Throws std::filesystem::filesystem_error.
void appendWhole(const std::filesystem::path& target, std::string_view bytes);

// Whether a link at the last component of a path is followed.
enum class Links { follow, refuse };

// The whole file, or absent when it cannot be read, is no regular file (a
// fifo or a device is never opened for reading; with Links::refuse, neither
// is a link) or holds more than maxBytes. Never waits on the open.
std::optional<std::string> readWholeFile(const std::filesystem::path& file,
                                         size_t maxBytes = std::numeric_limits<size_t>::max(),
                                         Links links = Links::follow);

// True when a regular file is at the path itself, not reached through a link.
bool isPlainFile(const std::filesystem::path& path);

// The bound for a side file that holds one path or one name.
inline constexpr size_t kMaxPathFileBytes = 4096;

// The modification time lstat or fstat gave, in seconds since 1970.
double modificationTime(const struct stat& st);

// Owns an open file descriptor (negative: none) and closes it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor held so far and takes `fd` (negative: none).
  void reset(int fd = -1);

 private:
  int fd_;
};

}  // namespace quorvin
