#pragma once

// Ejecting one of the user's disks: unmount it (udisks2's udisksctl when the
// system has it, else umount2), then power its drive off. Programs are run
// from argument vectors, never through a shell. Plain functions; no state.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/MountTable.h"

namespace quorvin {

// How disks are ejected.
struct EjectTools {
  std::optional<std::filesystem::path> udisksctl;  // absent: umount2
  std::chrono::milliseconds timeout{20000};        // for each run of udisksctl

  // udisksctl from this process's PATH, when it is there.
  static EjectTools fromEnvironment();
};

struct EjectResult {
  bool ejected = false;
  std::string detail;  // why not, in the system's words
};

// The removable disk mounted at exactly that mount point (a trailing "/"
// aside): one of the table's removable disks. Absent for the root, a system
// or virtual mount, a fixed disk such as a separate /home, a share, or a
// folder that is no mount point.
std::optional<MountEntry> ejectableMount(const std::string& mountPoint, const MountTable& table);
// The same among disks already listed (MountTable::removableDisks), for
// callers that look up several mount points in one table.
std::optional<MountEntry> ejectableMount(const std::string& mountPoint, const std::vector<MountEntry>& disks);

// The udisksctl runs of an eject, in order: unmount of the mounted device,
// then power-off of the drive that holds it.
std::vector<std::vector<std::string>> udisksCommands(const std::filesystem::path& udisksctl, const MountEntry& mount);

// Unmounts the volume and powers its drive off. A refused unmount (files in
// use, for one) leaves it mounted and not ejected; once it is unmounted, a
// drive that cannot be powered off still counts as ejected.
EjectResult ejectVolume(const MountEntry& mount, const EjectTools& tools);

}  // namespace quorvin
