// Remote drive import routes: the page lists the files of a cloud drive and
// pushes them here, and the agent keeps them as items of a remote volume.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "http/AgentState.h"
#include "http/ResultJSON.h"
#include "http/Routes.h"
#include "indexer/Indexer.h"
#include "platform/Image.h"
#include "platform/ImageDecoder.h"
#include "platform/Log.h"
#include "platform/PlainText.h"
#include "platform/TextReader.h"
#include "platform/UnreadableFile.h"
#include "search/Engine.h"
#include "search/EngineTrash.h"
#include "search/EngineVolumes.h"

namespace quorvin {

namespace {

constexpr std::string_view kRemotePrefix = "gdrive:";

// The "source" of a remote request: a text that begins with the prefix.
std::optional<std::string> remoteSource(const Body& body) {
  std::optional<std::string> source = body.text("source");
  if (!source || source->rfind(kRemotePrefix, 0) != 0) return std::nullopt;
  return source;
}

// The volume's display name: the "name" sent, else the source without its prefix.
std::string volumeName(const Body& body, const std::string& source) {
  return body.text("name").value_or(source.substr(kRemotePrefix.size()));
}

// Records the remote volume as seen now, without a mount path, and lists it.
void renewVolume(Engine& engine, const std::string& source, const std::string& name) {
  try {
    engine.catalog().trash().upsertVolume(source, name, std::nullopt);
  } catch (const Catalog::CatalogError&) {
    // Recorded at the next begin or end of a sync.
  }
  engine.volumes().refreshVolumes();
}

// The "size" as stored: 0 when missing or not a number, else the number
// truncated to an integer; absent when that lies outside 64 bits.
std::optional<int64_t> storableSize(const Body& body) {
  const nlohmann::json& object = body.object();
  auto value = object.find("size");
  if (value == object.end() || !value->is_number()) return 0;
  if (std::optional<int64_t> whole = body.integer("size")) return whole;
  // An integer beyond 64 bits, or a fraction.
  if (!value->is_number_float()) return std::nullopt;
  const double truncated = std::trunc(value->get<double>());
  if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(truncated);
}

// The kind of a listed file: "photo" or "video", anything else is "other".
Catalog::Kind listedKind(const std::optional<std::string>& text) {
  std::optional<Catalog::Kind> kind = text ? Catalog::kindFromRawValue(*text) : std::nullopt;
  return kind.value_or(Catalog::Kind::other);
}

// The kind of a pushed picture: "photo", "video" or "other", anything else is "photo".
Catalog::Kind pictureKind(const std::optional<std::string>& text) {
  std::optional<Catalog::Kind> kind = text ? Catalog::kindFromRawValue(*text) : std::nullopt;
  return kind.value_or(Catalog::Kind::photo);
}

// Compares the listed files with the volume's remote items: an unchanged file
// (time within 1 s, same size and kind) only follows a new path, a changed
// other file is imported at once, and the ids of changed photos and videos
// are handed back, in the order listed, for their pictures to be pushed.
std::vector<std::string> syncFiles(Engine& engine, const std::string& source, const std::vector<Body>& files) {
  Catalog& catalog = engine.catalog();
  // Every file counts as new when the rows cannot be read.
  const std::map<std::string, Catalog::RemoteRow> rows = orEmpty([&] { return catalog.trash().remoteItems(source); });
  std::vector<std::string> need;
  for (const Body& file : files) {
    std::optional<std::string> id = file.text("id");
    std::optional<std::string> path = file.text("path");
    std::optional<int64_t> size = storableSize(file);
    if (!id || !path || !size) continue;
    const double mtime = file.real("mtime").value_or(0);
    const Catalog::Kind kind = listedKind(file.text("kind"));

    auto row = rows.find(*id);
    if (row != rows.end() && std::fabs(row->second.mtime - mtime) < 1.0 && row->second.size == *size &&
        row->second.kind == Catalog::rawValue(kind)) {
      if (row->second.path == *path) continue;
      try {
        catalog.trash().moveItem(row->second.id, *path);
      } catch (const Catalog::CatalogError&) {
        // Another item holds the path; this one stays where it was.
      }
      continue;
    }
    if (kind != Catalog::Kind::other) {
      need.push_back(*id);
      continue;
    }
    try {
      engine.indexer().indexRemote({.volumeUUID = source, .relativePath = *path, .remoteID = *id, .kind = kind,
                                    .mtime = mtime, .size = *size});
    } catch (const std::exception&) {
      // Still missing or changed at the next sync, which imports it again.
    }
  }
  return need;
}

// Deletes the items with their index rows and thumbnails. After a failed
// deletion only the items really gone lose them. Returns how many went.
size_t removeItems(Engine& engine, const std::vector<int64_t>& ids) {
  const std::vector<int64_t> deleted =
      Catalog::idsWritten(ids, [&](const std::vector<int64_t>& part) { engine.catalog().items().deleteItems(part); });
  engine.index().remove(deleted);
  engine.indexer().removeThumbnails(deleted);
  return deleted.size();
}

// True when the stale items look like the outcome of a listing that failed
// or was cut short: no id at all while the volume holds remote items, or a
// mass disappearance.
bool looksCutShort(size_t listed, size_t stale, size_t held) {
  if (stale == 0) return false;
  if (listed == 0) return true;
  return Engine::Trash::isMassDisappearance(static_cast<int64_t>(stale), static_cast<int64_t>(held));
}

}  // namespace

void remoteBeginRoute(AgentState& state, const Request& request, const Respond& respond) {
  const Body body(request.body);
  std::optional<std::string> source = remoteSource(body);
  if (!source) return respond(missingParameter("source"));
  renewVolume(*state.engine, *source, volumeName(body, *source));
  respond(Response::json({{"ok", true}}));
}

void remoteFilesRoute(AgentState& state, const Request& request, const Respond& respond) {
  Body body(request.body);
  std::optional<std::string> source = remoteSource(body);
  // Moved out, so that the main loop neither copies nor frees the entries.
  std::optional<std::vector<Body>> files = std::move(body).objects("files");
  if (!source || !files) return respond(missingParameter("files"));
  std::shared_ptr<Engine> engine = state.engine;
  offMainImport<std::vector<std::string>>(
      state, [engine, source = *source, files = std::move(*files)] { return syncFiles(*engine, source, files); },
      [&state, respond](std::vector<std::string> need) {
        ++state.version;
        respond(Response::json({{"ok", true}, {"need", std::move(need)}}));
      });
}

void remoteThumbRoute(AgentState& state, const Request& request, const Respond& respond) {
  const Body body(request.body);
  std::optional<std::string> source = remoteSource(body);
  std::optional<std::string> id = body.text("id");
  std::optional<std::string> path = body.text("path");
  if (!source || !id || !path) return respond(missingParameter("thumb"));
  // A size that cannot be stored imports nothing.
  std::optional<int64_t> size = storableSize(body);
  if (!size) return respond(Response::json({{"ok", false}}));

  // Only the base64 is read here; the picture is decoded in the import job.
  std::optional<std::string> jpeg = body.text("jpeg");
  std::optional<std::string> bytes = jpeg ? decodeBase64(*jpeg) : std::nullopt;
  std::shared_ptr<Engine> engine = state.engine;
  // Imported or not, or refused when the picture killed its reader.
  struct Outcome {
    bool imported = false;
    bool refused = false;
  };
  offMainImport<Outcome>(
      state,
      [engine, source = *source, id = *id, path = *path, bytes = std::move(bytes),
       kind = pictureKind(body.text("kind")), mtime = body.real("mtime").value_or(0), size = *size,
       duration = body.real("duration").value_or(0), lat = body.real("lat"), lon = body.real("lon")]() -> Outcome {
        std::optional<Image> image;
        if (bytes) {
          try {
            // Shrunk on load to the largest side text recognition reads.
            image = decodeImage(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()),
                                TextReader::kMaxSide);
          } catch (const UnreadableFileError&) {
            return {false, true};
          } catch (const std::exception&) {
            // A picture that cannot be scaled is imported without one, as an unreadable one.
            image.reset();
          }
          if (image && image->empty()) image.reset();
        }
        try {
          engine->indexer().indexRemote({.volumeUUID = source, .relativePath = path, .remoteID = id, .kind = kind,
                                         .mtime = mtime, .size = size, .duration = duration,
                                         .image = std::move(image), .lat = lat, .lon = lon});
          return {true, false};
        } catch (const std::exception&) {
          return {};  // answered "ok": false, and the page sends the file again at the next sync
        }
      },
      [&state, respond](Outcome outcome) {
        if (outcome.refused) {
          return respond(Response::json({{"error", "Gambar tidak bisa dibaca: pembacanya terhenti."}}, 400));
        }
        ++state.version;
        respond(Response::json({{"ok", outcome.imported}}));
      });
}

void remoteEndRoute(AgentState& state, const Request& request, const Respond& respond) {
  const Body body(request.body);
  std::optional<std::string> source = remoteSource(body);
  std::optional<std::vector<std::string>> ids = body.texts("ids");
  if (!source || !ids) return respond(missingParameter("ids"));
  std::shared_ptr<Engine> engine = state.engine;
  // The stale rows are found and deleted off the loop.
  offMainImport<nlohmann::ordered_json>(
      state,
      [engine, source = *source, ids = std::move(*ids)] {
        // Nothing is taken as stale when the rows cannot be read.
        const std::map<std::string, Catalog::RemoteRow> rows =
            orEmpty([&] { return engine->catalog().trash().remoteItems(source); });
        const std::unordered_set<std::string> seen(ids.begin(), ids.end());
        std::vector<int64_t> stale;
        for (const auto& [key, row] : rows) {
          if (seen.count(key) == 0) stale.push_back(row.id);
        }
        // Imports a newer one of the same file replaced (it changed and moved) go whatever the list holds.
        const std::vector<int64_t> superseded =
            orEmpty([&] { return engine->catalog().trash().supersededRemoteItems(source); });
        const size_t replaced = superseded.empty() ? 0 : removeItems(*engine, superseded);
        nlohmann::ordered_json answer = {{"ok", true}, {"removed", replaced}};
        if (looksCutShort(ids.size(), stale.size(), rows.size())) {
          log("drive " + source + ": " + std::to_string(stale.size()) + " dari " + std::to_string(rows.size()) +
              " item tidak ada di daftar — tidak dihapus, daftar mungkin tidak lengkap");
          answer["kept"] = stale.size();
        } else if (!stale.empty()) {
          answer["removed"] = replaced + removeItems(*engine, stale);
        }
        return answer;
      },
      [&state, engine, respond, source = *source, name = volumeName(body, *source)](nlohmann::ordered_json answer) {
        renewVolume(*engine, source, name);
        ++state.version;
        respond(Response::json(std::move(answer)));
      });
}

}  // namespace quorvin
