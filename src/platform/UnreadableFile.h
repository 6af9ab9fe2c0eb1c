#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvin {

// Thrown by the readers of untrusted files when reading one file killed its
// reader process, ran past its deadline or out of memory: the file itself is
// at fault, so it is recorded unreadable and not tried again until it changes.
// Ordinary failures (not a picture, a broken stream) stay absent answers.
class UnreadableFileError : public std::runtime_error {
 public:
  UnreadableFileError(std::filesystem::path file, std::string cause)
      : std::runtime_error(file.string() + ": " + cause), file_(std::move(file)), cause_(std::move(cause)) {}

  // The file that was being read (empty for bytes that came with a request).
  const std::filesystem::path& file() const { return file_; }
  // What happened to the reader, in a few words ("killed by signal 11",
  // "deadline passed", "out of memory", "refused system call").
  const std::string& cause() const { return cause_; }

 private:
  std::filesystem::path file_;
  std::string cause_;
};

}  // namespace quorvin
