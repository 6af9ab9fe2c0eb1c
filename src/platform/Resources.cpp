#include "platform/Resources.h"

#include <system_error>

namespace quorvin {

namespace fs = std::filesystem;

std::optional<fs::path> resourcePath(std::string_view name, const std::vector<fs::path>& bases) {
  static const char* const kBundle = "QuorvinCore_QuorvinCore.bundle";
  for (const fs::path& base : bases) {
    for (const fs::path& candidate :
         {base / kBundle / "Contents" / "Resources" / name, base / kBundle / name, base / name}) {
      std::error_code ec;
      if (fs::exists(candidate, ec)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> resourcePath(std::string_view name) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::vector<fs::path> bases;
  if (!ec) {
    // The executable's folder stands for the bundle's resource folder and
    // for the executable's own folder; the folder above it holds the bundle.
    bases.push_back(exe.parent_path());
    bases.push_back(exe.parent_path().parent_path());
  }
  return resourcePath(name, bases);
}

}  // namespace quorvin
