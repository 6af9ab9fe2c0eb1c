#pragma once

// The data folder kept private: only the account that runs the agent may
// read the catalog, the pictures made from the user's files and the side
// files.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quorvin {

// Whether the entry `name` of the data folder is the agent's own, the
// catalog file being named `catalogName`: the catalog with its companions
// and moved-aside copies, the backup, "thumbs", "coreml-cache", the side
// files, and the temporary files of any of them. Anything else the user keeps
// there is not the agent's to change.
bool isAgentEntry(std::string_view name, std::string_view catalogName);

// Takes the group and other bits off the folder of `catalogPath` and off the
// agent's entries in it (folders then 0700, files 0600), logging one line
// when anything was changed. Returns the number of entries changed.
size_t tightenDataFolder(const std::filesystem::path& catalogPath);

}  // namespace quorvin
