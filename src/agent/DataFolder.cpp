#include "agent/DataFolder.h"

#include <array>
#include <string>

#include "indexer/UnreadableFiles.h"
#include "platform/Log.h"
#include "platform/PrivateFiles.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// Named by the agent itself, beside the catalog file.
constexpr std::array<std::string_view, 14> kOwnNames = {
    "catalog-backup.sqlite", "thumbs",          "coreml-cache",       "agent.lock",
    "settings.json",         "last_folder.txt", "feedback.jsonl",     "stats.json",
    "encoder-bench.json",    "hubbank.bin",     "llm_cache.json",     "remap-root.txt",
    UnreadableFiles::kRecordName, UnreadableFiles::kJournalName,
};

// The name itself, or the name followed by more: companions ("-wal"),
// moved-aside copies (".broken"), copies in progress (".new").
bool beginsWith(std::string_view name, std::string_view start) {
  return !start.empty() && name.substr(0, start.size()) == start;
}

}  // namespace

bool isAgentEntry(std::string_view name, std::string_view catalogName) {
  // A file being written is ".<name>.XXXXXX" beside it.
  std::string_view base = name;
  if (base.size() > 1 && base[0] == '.') base.remove_prefix(1);
  if (beginsWith(base, catalogName)) return true;
  for (std::string_view own : kOwnNames) {
    if (beginsWith(base, own)) return true;
  }
  return false;
}

size_t tightenDataFolder(const fs::path& catalogPath) {
  const fs::path folder = catalogPath.parent_path();
  const std::string catalogName = catalogPath.filename().string();
  const size_t changed =
      tightenFolder(folder, [&](std::string_view name) { return isAgentEntry(name, catalogName); });
  if (changed > 0) {
    log("folder data " + folder.string() + " bisa dibaca akun lain — kini hanya untuk pemiliknya (" +
        std::to_string(changed) + " berkas dan folder diperketat)");
  }
  return changed;
}

}  // namespace quorvin
