#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvin {

// Tells whether the user moved a vanished file to the trash of its volume,
// by name and size at the top level of the trash (contents are not read).
// The trash folders follow the desktop's layout: on the volume that holds
// the user's data folder, "Trash/files" in that folder; on any other volume
// "<mount>/.Trash/<uid>/files" (when ".Trash" is a real folder with the
// sticky bit) and "<mount>/.Trash-<uid>/files".
// Lock: none; stateless, callable from any thread.
class TrashIndex {
 public:
  // Where the user's trash lives.
  struct Places {
    std::filesystem::path dataHome;   // $XDG_DATA_HOME, by default ~/.local/share
    std::filesystem::path homeMount;  // mount point of the volume that holds dataHome
    uid_t uid = 0;
    // The places of the user running the agent.
    static Places current();
  };

  // The trash folders of the volume mounted at `mount`, in the order they
  // are consulted. The home trash is chosen only when the mount path is the
  // home volume's mount point exactly (trailing "/" aside).
  static std::vector<std::filesystem::path> directories(const std::string& mount);
  static std::vector<std::filesystem::path> directories(const std::string& mount, const Places& places);

  // True when a trash folder of the volume holds an entry of that name and
  // size (a symbolic link measured itself); false when none holds an entry
  // of that name; absent when it cannot tell (an entry of another size, an
  // error other than "no such file", or a name that is no plain file name).
  static std::optional<bool> holds(const std::string& mount, const std::string& name, int64_t size);
  static std::optional<bool> holds(const std::string& mount, const std::string& name, int64_t size,
                                   const Places& places);
};

}  // namespace quorvin
