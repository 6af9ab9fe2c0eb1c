#pragma once

// Showing a file in the desktop's file manager: the freedesktop FileManager1
// "ShowItems" call over the session bus (dbus-send), else the file's folder
// handed to the desktop's opener (xdg-open). Programs are run from argument
// vectors, never through a shell, each under a time limit.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/WorkQueue.h"

namespace quorvin {

// Lock: none of its own; the reveals run one after another on its serial queue.
class FileReveal {
 public:
  // The programs a reveal runs.
  struct Tools {
    std::optional<std::filesystem::path> busSend;  // dbus-send; absent: no bus call
    std::optional<std::filesystem::path> opener;   // xdg-open; absent: no folder fall-back
    std::chrono::milliseconds timeout{10000};      // for each run

    // dbus-send and xdg-open from this process's PATH, where they are.
    static Tools fromEnvironment();
  };

  // How a reveal ended.
  enum class Outcome { fileManager, folder, nothing };

  explicit FileReveal(Tools tools);

  // Queues the reveal of the file and returns at once.
  void reveal(const std::filesystem::path& file);

  // Reveals the file now, waiting for the programs: the bus call first, the
  // folder when the call fails or cannot be made.
  static Outcome show(const Tools& tools, const std::filesystem::path& file);

  // The bus call that asks the file manager to show the file selected.
  static std::vector<std::string> showItemsCommand(const Tools& tools, const std::filesystem::path& file);
  // "file://" and the absolute path, every byte but unreserved ones and "/"
  // percent-encoded (so a "," cannot split dbus-send's array argument).
  static std::string fileURI(const std::filesystem::path& file);

 private:
  Tools tools_;
  WorkQueue queue_{"quorvin.reveal", 1};
};

}  // namespace quorvin
