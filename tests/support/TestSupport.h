#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvin::test {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating its folders.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// Runs a fixture tool (argument vector, no shell) and returns its exit status;
// its output goes to the test's standard error.
int runTool(const std::vector<std::string>& argv);
// runTool that fails the current test when the tool does not exit with 0.
void mustRun(const std::vector<std::string>& argv);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// ImageMagick's convert (the real one in /usr/bin, not another on PATH).
inline const char* kConvert = "/usr/bin/convert";

}  // namespace quorvin::test
