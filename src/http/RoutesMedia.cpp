// The page, the tour media, thumbnails and frames on demand, an item's own
// picture or video, the reveal in the file manager and face crops.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "analysis/VideoSampler.h"
#include "catalog/Catalog.h"
#include "catalog/PeopleStore.h"
#include "http/AgentState.h"
#include "http/RequestFilters.h"
#include "http/ResultJSON.h"
#include "http/Routes.h"
#include "platform/FileReveal.h"
#include "platform/Files.h"
#include "platform/Image.h"
#include "platform/ImageDecoder.h"
#include "platform/JPEGWriter.h"
#include "platform/PlainText.h"
#include "platform/UnreadableFile.h"
#include "search/Engine.h"
#include "search/EnginePeople.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr int kFrameSide = 360;  // frames made on demand
constexpr int kFrameQuality = 80;
constexpr int kMediaSide = 1600;  // pictures of "/media"
constexpr int kMediaQuality = 88;
constexpr int kFaceSourceSide = 1024;
constexpr int kFaceSide = 160;
constexpr int kFaceQuality = 85;
// A stored frame this many seconds from a face's time still shows it (with
// room for rounding: 2.6 − 2.0 is a little above 0.6 in binary).
constexpr double kFaceFrameReach = 0.6 + 1e-9;
constexpr std::string_view kTourPrefix = "/tour/";
constexpr size_t kMaxPageBytes = 64 * 1024 * 1024;

bool somethingAt(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The picture as a JPEG file, written whole under its name; false when it
// could not be encoded or written.
bool writePicture(const fs::path& file, const Image& image, int quality) {
  if (image.empty()) return false;
  try {
    writeFileAtomically(file, encodeJPEG(image, quality));
    return true;
  } catch (const std::exception&) {
    // Not logged: the caller answers as for a picture that is not there (404).
    return false;
  }
}

// The picture file F as the answer: the server sends it from its own thread
// (sendfile), or 404 with an empty body when it cannot be opened then.
Response pictureAnswer(const fs::path& file) { return Response::cachedFile(file, "image/jpeg"); }

// Does `work` (which writes the picture file, or not) on the pixel-work
// queue, then answers with the file.
void answerAfter(AgentState& state, const fs::path& file, std::function<void()> work, const Respond& respond) {
  offMain<bool>(
      state,
      [work = std::move(work)] {
        work();
        return true;
      },
      [respond, file](bool) { respond(pictureAnswer(file)); });
}

// The names in the folder; none when it cannot be listed.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// The tenths of a second a time falls in; absent when that is no 64-bit integer.
std::optional<int64_t> tenthsOf(double seconds) {
  const double tenths = std::trunc(seconds * 10);
  // 2^63 itself is out of range; every double below it converts exactly.
  if (!std::isfinite(tenths) || tenths < -9223372036854775808.0 || tenths >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(tenths);
}

// The time of a frame on demand, within the video's length (seconds; a
// length that is not known counts as 0), so that the frames made for one
// item are bounded by its length.
double frameTime(double ts, double length) {
  return std::clamp(ts, 0.0, std::isfinite(length) && length > 0 ? length : 0.0);
}

uint64_t distance(int64_t a, int64_t b) {
  return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// The stored frame "<id>.<n>.jpg" with n closest to t10 (the first listed on
// a tie); absent when the item has none.
std::optional<std::string> nearestStoredFrame(const fs::path& folder, int64_t itemID, int64_t t10) {
  const std::string prefix = std::to_string(itemID) + ".";
  constexpr std::string_view kSuffix = ".jpg";
  std::optional<std::string> best;
  uint64_t bestDistance = 0;
  for (const std::string& name : namesIn(folder)) {
    if (name.size() <= prefix.size() + kSuffix.size() || name.rfind(prefix, 0) != 0 ||
        !std::string_view(name).ends_with(kSuffix)) {
      continue;
    }
    const std::optional<int64_t> n =
        parseInteger(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - kSuffix.size()));
    if (!n) continue;
    if (!best || distance(*n, t10) < bestDistance) {
      best = name;
      bestDistance = distance(*n, t10);
    }
  }
  return best;
}

// The pieces of a name between its dots, empty ones dropped.
std::vector<std::string_view> dotPieces(std::string_view name) {
  std::vector<std::string_view> pieces;
  while (!name.empty()) {
    size_t dot = name.find('.');
    if (dot != 0) pieces.push_back(name.substr(0, dot));
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  return pieces;
}

// The stored video frame nearest to a face's time, when it is at most
// kFaceFrameReach away.
std::optional<fs::path> frameNearFace(const fs::path& folder, int64_t itemID, double ts) {
  const std::string id = std::to_string(itemID);
  std::optional<std::string> best;
  double bestDistance = 0;
  for (const std::string& name : namesIn(folder)) {
    const std::vector<std::string_view> pieces = dotPieces(name);
    if (pieces.size() != 3 || pieces[0] != id || pieces[2] != "jpg") continue;
    const std::optional<double> d = parseDecimal(pieces[1]);
    if (!d) continue;
    const double away = std::fabs(*d / 10 - ts);
    if (!best || away < bestDistance) {
      best = name;
      bestDistance = away;
    }
  }
  if (!best || !(bestDistance <= kFaceFrameReach)) return std::nullopt;
  return folder / *best;
}

// The picture of a file, absent as for an undecodable one when reading it
// killed its reader.
std::optional<Image> pictureOf(const fs::path& file, int maxSide) {
  try {
    return decodeImage(file, maxSide);
  } catch (const UnreadableFileError&) {
    // Not logged here: the indexer records such files; the answer is as for an undecodable one.
    return std::nullopt;
  }
}

// What a face is cropped from: the item's file while it is reachable (a
// video's frame at the face's time), else the stored frame near that time
// in `thumbs` or the item's thumbnail.
std::optional<Image> faceSource(const std::optional<fs::path>& file, const Catalog::Item& item,
                                const Catalog::Face& face, const fs::path& thumbs, const fs::path& thumbnail) {
  const bool video = item.kind == Catalog::Kind::video;
  // Nothing is read through a link put in the file's place.
  if (file && isPlainFile(*file)) {
    if (!video) {
      if (auto image = pictureOf(*file, kFaceSourceSide)) return image;
    } else {
      try {
        // A negative time, or one that is no number, is the start.
        return VideoSampler::frame(*file, std::isfinite(face.ts) && face.ts > 0 ? face.ts : 0, kFaceSourceSide);
      } catch (const std::exception&) {
        // No frame at that time: the stored pictures below may still show the face.
      }
    }
  }
  const std::optional<fs::path> fallback = video ? frameNearFace(thumbs, item.id, face.ts) : std::optional(thumbnail);
  if (!fallback) return std::nullopt;
  return pictureOf(*fallback, 0);
}

// Crops the face out of the picture, scales it to kFaceSide and writes it;
// nothing is written when the box lies outside the picture.
void writeFaceCrop(const Image& image, const Catalog::Box& box, const fs::path& crop) {
  const std::optional<PixelRect> rect = faceCropRect(box, image.width, image.height);
  if (!rect) return;
  const Image part = cropped(image, rect->x, rect->y, rect->width, rect->height);
  const std::optional<Image> scaled = downscale(part, kFaceSide);
  writePicture(crop, scaled ? *scaled : part, kFaceQuality);
}

bool isTourName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  for (char c : name.substr(0, dot)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  const std::string_view extension = name.substr(dot + 1);
  return extension == "mp4" || extension == "jpg";
}

std::string lowercasedExtension(const fs::path& file) {
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// The live item named by the request's "i", from what the catalog keeps
// when it was asked for before; a failed read counts as none.
std::optional<Catalog::Item> requestedItem(AgentState& state, const Request& request) {
  const std::optional<int64_t> id = request.intValue("i");
  if (!id) return std::nullopt;
  return orEmpty([&] { return state.engine->catalog().liveItem(*id); });
}

}  // namespace

std::optional<std::string> frameFileName(int64_t itemID, double seconds) {
  const std::optional<int64_t> tenths = tenthsOf(seconds);
  if (!tenths) return std::nullopt;
  return std::to_string(itemID) + "." + std::to_string(*tenths) + ".jpg";
}

std::optional<PixelRect> faceCropRect(const Catalog::Box& box, int width, int height) {
  if (!std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.w) || !std::isfinite(box.h)) {
    return std::nullopt;
  }
  const double m = 0.35 * box.w;
  const double left = (box.x - m) * width, top = (box.y - m) * height;
  const double right = left + (box.w + 2 * m) * width, bottom = top + (box.h + 2 * m) * height;
  const double l = std::max(left, 0.0), t = std::max(top, 0.0);
  const double r = std::min(right, double(width)), b = std::min(bottom, double(height));
  // Written so that a NaN from infinite products also gives nothing.
  if (!(r > l) || !(b > t)) return std::nullopt;
  // Outwards to whole pixels; an edge within a millionth of a pixel of a
  // whole number is taken as that number (0.33 × 1000 is 330).
  constexpr double kSnap = 1e-6;
  const int x0 = static_cast<int>(std::floor(l + kSnap)), y0 = static_cast<int>(std::floor(t + kSnap));
  const int x1 = static_cast<int>(std::ceil(r - kSnap)), y1 = static_cast<int>(std::ceil(b - kSnap));
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

void pageRoute(AgentState& state, const Request&, const Respond& respond) {
  const std::optional<std::string> page = readWholeFile(state.uiFile, kMaxPageBytes, Links::refuse);
  if (!page) return respond(Response::json({{"error", "ui not found: " + state.uiFile.string()}}, 404));
  respond(Response::data(*page, "text/html; charset=utf-8", 200, false));
}

void tourRoute(AgentState& state, const Request& request, const Respond& respond) {
  const std::string name = request.path.substr(std::min(request.path.size(), kTourPrefix.size()));
  if (!isTourName(name)) return respond(Response::empty(404));
  const fs::path file = state.uiFile.parent_path() / "tour" / name;
  // The server opens it without following a link too, should one be put in
  // its place meanwhile.
  if (!isPlainFile(file)) return respond(Response::empty(404));
  respond(Response::file(file, name.ends_with(".mp4") ? "video/mp4" : "image/jpeg"));
}

void framesRoute(AgentState& state, const Request& request, const Respond& respond) {
  ordered_json frames = ordered_json::array();
  if (const std::optional<Catalog::Item> found = requestedItem(state, request)) {
    for (const Catalog::Frame& frame : state.engine->frames(*found)) {
      frames.push_back({{"i", found->id}, {"ts", frame.ts}, {"frame", frame.frameID}});
    }
  }
  respond(Response::json({{"frames", std::move(frames)}}));
}

void thumbRoute(AgentState& state, const Request& request, const Respond& respond) {
  const std::optional<Catalog::Item> found = requestedItem(state, request);
  if (!found) return respond(Response::empty(404));
  const fs::path thumb = state.engine->thumbnailPath(*found);
  // A time that names no frame file (not finite, or beyond 64-bit tenths)
  // counts as no time.
  std::optional<double> ts = tsParameter(parameter(request, "ts"));
  const std::optional<std::string> frameName = ts ? frameFileName(found->id, *ts) : std::nullopt;
  if (!frameName || found->kind != Catalog::Kind::video) return respond(pictureAnswer(thumb));

  if (const std::optional<fs::path> file = filePath(state, *found)) {
    // The length comes from the file when the catalog has none; the frame's
    // name follows from the time within it.
    offMain<std::optional<fs::path>>(
        state,
        [file = *file, ts = *ts, length = found->duration, id = found->id, folder = thumb.parent_path()]() mutable {
          // Nothing is read through a link put in the file's place.
          const bool plain = isPlainFile(file);
          if (!(length > 0) && plain) {
            try {
              length = VideoSampler::duration(file);
            } catch (const UnreadableFileError&) {
              // A file that kills its reader has no length; its frame below fails alike.
            }
          }
          const double at = frameTime(ts, length);
          const std::optional<std::string> name = frameFileName(id, at);
          if (!name) return std::optional<fs::path>();  // a length beyond 64-bit tenths
          const fs::path frameFile = folder / *name;
          if (plain && !somethingAt(frameFile)) {
            try {
              writePicture(frameFile, VideoSampler::frame(file, at, kFrameSide), kFrameQuality);
            } catch (const std::exception&) {
              // No frame at that time: nothing is written, and the answer finds no file.
            }
          }
          return std::optional<fs::path>(frameFile);
        },
        [respond](std::optional<fs::path> frameFile) {
          respond(frameFile ? pictureAnswer(*frameFile) : Response::empty(404));
        });
    return;
  }
  const int64_t id = found->id, t10 = *tenthsOf(*ts);
  offMain<fs::path>(
      state,
      [thumb, id, t10] {
        const std::optional<std::string> nearest = nearestStoredFrame(thumb.parent_path(), id, t10);
        return nearest ? thumb.parent_path() / *nearest : thumb;
      },
      [respond](const fs::path& picture) { respond(pictureAnswer(picture)); });
}

void mediaRoute(AgentState& state, const Request& request, const Respond& respond) {
  const std::optional<Catalog::Item> found = requestedItem(state, request);
  const std::optional<fs::path> file = found ? filePath(state, *found) : std::nullopt;
  if (!file) return respond(Response::json({{"error", "offline"}}, 404));
  // A link put in the file's place is not followed (nor is one swapped in
  // before the server opens the file).
  if (!isPlainFile(*file)) return respond(notFound());
  if (found->kind == Catalog::Kind::video) {
    return respond(Response::file(*file, lowercasedExtension(*file) == ".mov" ? "video/quicktime" : "video/mp4"));
  }
  // Only the picture readers meant for untrusted files render it; anything
  // else (documents, drawings) goes out as the file itself.
  offMain<std::optional<std::string>>(
      state,
      [file = *file]() -> std::optional<std::string> {
        const std::optional<Image> image = pictureOf(file, kMediaSide);
        if (!image) return std::nullopt;
        try {
          const std::vector<uint8_t> jpeg = encodeJPEG(*image, kMediaQuality);
          return std::string(jpeg.begin(), jpeg.end());
        } catch (const std::exception&) {
          // Not logged: the file itself is sent instead, which the caller can still show.
          return std::nullopt;
        }
      },
      [respond, file = *file](std::optional<std::string> jpeg) {
        if (!jpeg) return respond(Response::file(file, "application/octet-stream"));
        respond(Response::data(std::move(*jpeg), "image/jpeg", 200, true));
      });
}

void revealRoute(AgentState& state, const Request& request, const Respond& respond) {
  const std::optional<Catalog::Item> found = requestedItem(state, request);
  if (const std::optional<fs::path> file = found ? filePath(state, *found) : std::nullopt) {
    if (!state.reveal()) state.reveal() = std::make_unique<FileReveal>(FileReveal::Tools::fromEnvironment());
    state.reveal()->reveal(*file);
  }
  respond(Response::json({{"ok", true}}));
}

void faceRoute(AgentState& state, const Request& request, const Respond& respond) {
  Engine& engine = *state.engine;
  const std::optional<int64_t> id = request.intValue("i");
  // A failed read counts as no face.
  const std::optional<Catalog::Face> face =
      id ? orEmpty([&] { return engine.catalog().people().face(*id); }) : std::nullopt;
  const std::optional<Catalog::Item> found = face ? item(engine, face->itemID) : std::nullopt;
  if (!found) return respond(Response::empty(404));

  const fs::path thumbs = engine.catalog().thumbsDir();
  const fs::path crop = engine.people().faceCropPath(face->id);
  if (somethingAt(crop)) return respond(pictureAnswer(crop));
  auto makeCrop = [file = filePath(state, *found), item = *found, face = *face, thumbs,
                   thumbnail = engine.thumbnailPath(*found), crop] {
    if (const std::optional<Image> source = faceSource(file, item, face, thumbs, thumbnail)) {
      writeFaceCrop(*source, face.box, crop);
    }
  };
  answerAfter(state, crop, makeCrop, respond);
}

}  // namespace quorvin
