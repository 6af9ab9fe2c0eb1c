#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace quorvin {

// Folders and files that only their owner may read, whatever the umask:
// the data folder (0700) and everything in it (folders 0700, files 0600).

// Creates `folder` with mode 0700 when nothing is there yet, and the folders
// above it as `mkdir -p` would; an existing folder keeps its mode (see
// tightenFolder). Throws std::filesystem::filesystem_error.
void makePrivateFolder(const std::filesystem::path& folder);

// Creates `file` empty with mode 0600 when nothing is there yet, so that
// SQLite, which gives its companion files the main file's mode, writes a
// private database into it. False when something was there already or the
// file could not be made (the caller's own open then tells why).
bool makePrivateFile(const std::filesystem::path& file);

// Takes the group and other bits off `folder` and, for each entry in it whose
// name `ours` accepts, off that entry and, for a folder, everything under it.
// Links are never followed and entries other than files and folders are left
// alone; one that cannot be changed is passed over. The entries changed.
size_t tightenFolder(const std::filesystem::path& folder, const std::function<bool(std::string_view name)>& ours);

}  // namespace quorvin
