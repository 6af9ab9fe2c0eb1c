// Volume, indexing and trash routes: where the catalog's files come from and
// where vanished files go.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "catalog/Catalog.h"
#include "catalog/ReportStore.h"
#include "http/AgentState.h"
#include "http/ResultJSON.h"
#include "http/Routes.h"
#include "http/Settings.h"
#include "indexer/Indexer.h"
#include "platform/MountTable.h"
#include "platform/VolumeEject.h"
#include "search/Engine.h"
#include "search/EngineTrash.h"
#include "search/EngineVolumes.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderNotFound = "folder tidak ditemukan: ";
constexpr const char* kDiskInUse = "Disk sedang dipakai aplikasi lain. Tutup file dari disk ini lalu coba lagi.";
constexpr int64_t kTrashListed = 500;

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The last component of a folder path; "/" for the root.
std::string lastComponent(const std::string& path) {
  std::string folder = withoutTrailingSlashes(path);
  if (folder == "/") return folder;
  size_t slash = folder.rfind('/');
  return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Response folderNotFound(const std::string& path) { return Response::json({{"error", kFolderNotFound + path}}, 400); }

// The user's exclusions kept in the settings: the "excluded" entry when it
// is a list of texts, else none.
std::vector<std::string> userExclusions(const Settings& settings) {
  return settingChoices(settings).excluded.value_or(std::vector<std::string>());
}

// The form an exclusion is compared in; a text without one stays as it is.
std::string comparable(const std::string& path) { return standardExcludedPath(path).value_or(path); }

// Takes an exclusion back from the running indexer: the last `count` of its
// entries that stand for the path, the ones the user's list put there, so
// that the built-in system entries stay.
void dropFromIndexer(Indexer& indexer, const std::string& path, size_t count) {
  std::vector<std::string> entries = indexer.excludedPaths();
  for (auto it = entries.end(); count > 0 && it != entries.begin();) {
    --it;
    if (comparable(*it) != path) continue;
    it = entries.erase(it);
    --count;
  }
  indexer.setExcludedPaths(std::move(entries));
}

// The removable disks of the mount table as it is now; none when it cannot be read.
std::vector<MountEntry> currentRemovableDisks() {
  const std::optional<MountTable> table = MountTable::current();
  return table ? table->removableDisks() : std::vector<MountEntry>();
}

// The mount of a volume the user may eject: mounted elsewhere than "/", as
// one of the removable disks of the mount table.
std::optional<MountEntry> userDisk(const Catalog::Volume& volume, const std::vector<MountEntry>& disks) {
  if (!volume.mountPath || *volume.mountPath == "/") return std::nullopt;
  return ejectableMount(*volume.mountPath, disks);
}

// [{"year", "count"}] of the live items; empty when the catalog fails.
nlohmann::ordered_json yearsJSON(Engine& engine) {
  const std::vector<Catalog::YearCount> years = orEmpty([&] { return engine.catalog().reports().yearCounts(); });
  return countedList(years, "year", &Catalog::YearCount::year);
}

}  // namespace

std::optional<std::string> resolvedFolder(const std::string& text, const fs::path& home) {
  if (hasNul(text)) return std::nullopt;
  const char* edges = " '\"";
  size_t start = text.find_first_not_of(edges);
  std::string path = start == std::string::npos ? "" : text.substr(start, text.find_last_not_of(edges) - start + 1);
  const fs::path homeFolder(withoutTrailingSlashes(home.string()));
  if (path == "~" || path.rfind("~/", 0) == 0) {
    path = withoutTrailingSlashes((homeFolder / path.substr(std::min<size_t>(path.size(), 2))).string());
  }
  if (path.empty() || path.front() != '/') path = withoutTrailingSlashes((homeFolder / path).string());
  if (path.empty() || path.front() != '/') return std::nullopt;
  return path;
}

std::optional<std::string> standardExcludedPath(const std::string& text) {
  if (hasNul(text) || text.empty() || text.front() != '/') return std::nullopt;
  std::string path = withoutTrailingSlashes(fs::path(text).lexically_normal().string());
  if (path == "/") return std::nullopt;
  return path;
}

void volumesRoute(AgentState& state, const Request&, const Respond& respond) {
  Engine& engine = *state.engine;
  const std::vector<MountEntry> disks = currentRemovableDisks();
  nlohmann::ordered_json volumes = nlohmann::ordered_json::array();
  for (const Catalog::Volume& volume : engine.volumes().volumes()) {
    volumes.push_back({
        {"uuid", volume.uuid},
        {"name", volume.name},
        {"online", volume.mountPath.has_value()},
        {"mount", volume.mountPath ? nlohmann::ordered_json(*volume.mountPath) : nlohmann::ordered_json(nullptr)},
        {"items", volume.itemCount},
        {"ejectable", userDisk(volume, disks).has_value()},
    });
  }
  // The years are counted over every item, off the loop.
  answerOffMain(
      state,
      [engine = state.engine, volumes = std::move(volumes), excluded = userExclusions(state.settings())]() mutable {
        return Response::json(
            {{"volumes", std::move(volumes)}, {"excluded", std::move(excluded)}, {"years", yearsJSON(*engine)}});
      },
      respond);
}

void forgetRoute(AgentState& state, const Request& request, const Respond& respond) {
  auto uuid = Body(request.body).text("uuid");
  if (!uuid) return respond(missingParameter("uuid"));
  try {
    state.engine->volumes().forgetVolume(*uuid);
  } catch (const std::exception& e) {
    // Not logged: the answer itself carries the failure to the page.
    return respond(failure(e));
  }
  ++state.version;
  respond(Response::json({{"ok", true}}));
}

void excludeRoute(AgentState& state, const Request& request, const Respond& respond) {
  const Body body(request.body);
  const std::optional<std::string> path = body.text("path");
  // A relative or empty path would stand for the working folder, and "/"
  // for everything: excluding either would take the whole catalog away.
  const std::optional<std::string> folder = path ? standardExcludedPath(*path) : std::nullopt;
  if (!folder) return respond(missingParameter("path"));

  // The list keeps the texts as the page sent them; the indexer and the
  // catalog are matched in the standard form.
  std::vector<std::string> list = userExclusions(state.settings());
  if (body.boolean("remove") == true) {
    auto kept = std::remove(list.begin(), list.end(), *path);
    const auto removed = static_cast<size_t>(list.end() - kept);
    list.erase(kept, list.end());
    if (removed > 0) dropFromIndexer(state.engine->indexer(), *folder, removed);
  } else if (std::find(list.begin(), list.end(), *path) == list.end()) {
    list.push_back(*path);
    try {
      state.engine->volumes().exclude(*folder);
    } catch (const std::exception&) {
      // The folder stays excluded; its items go at the next change.
    }
  }
  state.settings()["excluded"] = list;
  saveSettings(state);
  ++state.version;
  respond(Response::json({{"ok", true}, {"excluded", list}}));
}

void indexPreviewRoute(AgentState& state, const Request& request, const Respond& respond) {
  auto given = request.query.find("folder");
  auto folder = resolvedFolder(given == request.query.end() ? std::string() : given->second, state.home);
  if (!folder) return respond(missingParameter("folder"));
  if (!isDirectory(*folder)) return respond(folderNotFound(*folder));
  std::shared_ptr<Indexer> indexer = state.engine->indexer().shared_from_this();
  const std::string root = *folder;
  offMain<Indexer::ScanPreview>(
      state, [indexer, root] { return indexer->previewScan(root); },
      [respond, name = lastComponent(root)](Indexer::ScanPreview counts) {
        respond(Response::json(
            {{"photos", counts.photos}, {"videos", counts.videos}, {"toScan", counts.toScan}, {"name", name}}));
      });
}

void indexRoute(AgentState& state, const Request& request, const Respond& respond) {
  auto given = Body(request.body).text("folder");
  std::optional<std::string> folder = given ? resolvedFolder(*given, state.home) : std::nullopt;
  if (!folder) return respond(missingParameter("folder"));
  if (!isDirectory(*folder)) return respond(folderNotFound(*folder));
  startScan(state, *folder);
  respond(Response::json({{"ok", true}}));
}

void ingestRoute(AgentState& state, const Request& request, const Respond& respond) {
  const std::vector<std::string> texts = Body(request.body).texts("paths").value_or(std::vector<std::string>());
  std::vector<fs::path> files;
  files.reserve(texts.size());
  for (const std::string& text : texts) {
    if (hasNul(text) || text.empty() || text.front() != '/') return respond(missingParameter("paths"));
    files.emplace_back(text);
  }
  state.engine->indexer().ingest(files);
  respond(Response::json({{"ok", true}, {"queued", texts.size()}}));
}

void trashRoute(AgentState& state, const Request&, const Respond& respond) {
  answerOffMain(
      state,
      [engine = state.engine] {
        nlohmann::ordered_json results = jsonList(*engine, engine->trash().trashed(kTrashListed));
        const auto trashedAt = engine->trash().trashedDates();
        for (auto& object : results) {
          auto found = trashedAt.find(object["i"].get<int64_t>());
          if (found != trashedAt.end()) object["gone"] = found->second;
        }
        return Response::json({{"results", std::move(results)}, {"counts", counts(*engine)}});
      },
      respond);
}

void trashEmptyRoute(AgentState& state, const Request&, const Respond& respond) {
  const int64_t removed = state.engine->trash().emptyTrash();
  ++state.version;
  respond(Response::json({{"ok", true}, {"removed", removed}}));
}

void ejectRoute(AgentState& state, const Request& request, const Respond& respond) {
  auto uuid = Body(request.body).text("uuid");
  if (!uuid) return respond(missingParameter("disk"));
  std::optional<Catalog::Volume> volume;
  for (const Catalog::Volume& known : state.engine->volumes().volumes()) {
    if (known.uuid == *uuid) {
      volume = known;
      break;
    }
  }
  // Only one of the user's disks, never the root or a system mount.
  std::optional<MountEntry> mount = volume ? userDisk(*volume, currentRemovableDisks()) : std::nullopt;
  if (!mount) return respond(missingParameter("disk"));

  // Holds the main loop until the system answers (each step has a time-out).
  const EjectResult ejected = ejectVolume(*mount, EjectTools::fromEnvironment());
  if (!ejected.ejected) return respond(Response::json({{"error", kDiskInUse}, {"detail", ejected.detail}}, 409));
  state.engine->volumes().markOffline(*volume->mountPath);
  ++state.version;
  respond(Response::json({{"ok", true}}));
}

}  // namespace quorvin
