/*
 * Finds the removable disk mounted at a given path and ejects it, through udisksctl when a path to
 * that program is set and through umount2 otherwise. An ejectableMount lookup yields the
 * MountEntry that ejectVolume takes; udisksCommands turns that entry into two argument vectors,
 * which must run in order. Only the unmount decides the outcome, and its failure comes back as
 * text in EjectResult::detail.
 */
#include "platform/VolumeEject.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/PlainText.h"
#include "platform/ProcessRunner.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// Why one run of udisksctl failed: what it said, else how it ended.
std::string failureOf(const std::string& step, const ProcessResult& run, std::chrono::milliseconds timeout) {
  // The tests go from least to most known: a run that never started has no output to quote, and
  // one that timed out is reported by its limit even if it had printed something.
  if (!run.started) return "udisksctl " + step + ": could not be run";
  if (run.timedOut) {
    const auto ms = timeout.count();
    // Whole seconds are shortened and others kept exact: 20000 gives "20 s", 1500 gives "1500 ms".
    return "udisksctl " + step + ": no answer within " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  }
  std::string said = trimmedWhitespace(run.output);
  if (!said.empty()) return said;
  if (run.signal != 0) return "udisksctl " + step + ": ended by signal " + std::to_string(run.signal);
  return "udisksctl " + step + ": exit status " + std::to_string(run.exitStatus);
}

}  // namespace

EjectTools EjectTools::fromEnvironment() {
  EjectTools tools;
  tools.udisksctl = programOnPath("udisksctl");
  return tools;
}

std::optional<MountEntry> ejectableMount(const std::string& mountPoint, const MountTable& table) {
  return ejectableMount(mountPoint, table.removableDisks());
}

std::optional<MountEntry> ejectableMount(const std::string& mountPoint, const std::vector<MountEntry>& disks) {
  const std::string wanted = withoutTrailingSlashes(mountPoint);
  // Refusing both forms turns the root down whether stripping its slash leaves "/" or nothing.
  if (wanted.empty() || wanted == "/") return std::nullopt;
  for (const MountEntry& entry : disks) {
    if (entry.mountPoint != "/" && entry.mountPoint == wanted) return entry;
  }
  return std::nullopt;
}

std::vector<std::vector<std::string>> udisksCommands(const fs::path& udisksctl, const MountEntry& mount) {
  // Both commands name the device, not the mount point, which no longer leads to the disk once the
  // first has run.
  return {
      {udisksctl.string(), "unmount", "--block-device", mount.source, "--no-user-interaction"},
      {udisksctl.string(), "power-off", "--block-device", mount.source, "--no-user-interaction"},
  };
}

EjectResult ejectVolume(const MountEntry& mount, const EjectTools& tools) {
  EjectResult result;
  if (tools.udisksctl) {
    auto commands = udisksCommands(*tools.udisksctl, mount);
    ProcessResult unmount = runProcess(commands[0], tools.timeout, ErrorOutput::withOutput);
    // Returning here keeps power-off from being tried on a drive whose volume is still mounted.
    if (!unmount.succeeded()) {
      result.detail = failureOf("unmount", unmount, tools.timeout);
      return result;
    }
    // Unmounted, the disk may be pulled even when its drive stays powered.
    runProcess(commands[1], tools.timeout, ErrorOutput::withOutput);
    result.ejected = true;
    return result;
  }
  // With UMOUNT_NOFOLLOW a mount point that is a symbolic link is not followed to some other
  // mount. This road has no power-off step.
  if (::umount2(mount.mountPoint.c_str(), UMOUNT_NOFOLLOW) != 0) {
    result.detail = std::error_code(errno, std::generic_category()).message();
    return result;
  }
  result.ejected = true;
  return result;
}

}  // namespace quorvin
