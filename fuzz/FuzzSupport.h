#pragma once

// What the fuzz targets share.

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/Files.h"

namespace quorvin::fuzz {

// The input as text.
inline std::string_view textOf(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Stops the run as a crash when a promise of the code under test is broken.
inline void require(bool promise) {
  if (!promise) __builtin_trap();
}

// A file named `name` in a private temporary folder, which goes at exit;
// each input is written to it for the readers that take a path.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvin-fuzz-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr);
    folder_ = pattern;
    path_ = folder_ / name;
  }
  ~ScratchFile() {
    std::error_code ignored;  // a leftover temporary folder harms nothing
    std::filesystem::remove_all(folder_, ignored);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& path() const { return path_; }
  // Replaces the file with the bytes.
  void write(const uint8_t* data, size_t size) const { writeFileAtomically(path_, textOf(data, size)); }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

}  // namespace quorvin::fuzz
