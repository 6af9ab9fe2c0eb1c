#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace quorvin {

// Writes the bytes to a new temporary file in the target's folder, then
// renames it over the target, so readers never see a half-written file.
// Throws std::filesystem::filesystem_error and leaves no temporary file behind.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);
void writeFileAtomically(const std::filesystem::path& target, const std::vector<uint8_t>& bytes);

// Adds the bytes at the end of the file (created with mode 0644 when it does
// not exist) in one write; a write that stops short is cut back off, so the
// file holds all of the bytes or none. Throws std::filesystem::filesystem_error.
void appendWhole(const std::filesystem::path& target, std::string_view bytes);

// The whole file, or absent when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& file);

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
