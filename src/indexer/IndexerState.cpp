// The indexer's construction, settings, flags, exclusions and progress record.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "catalog/Catalog.h"
#include "indexer/Indexer.h"
#include "indexer/UnreadableFiles.h"
#include "platform/CPUTopology.h"
#include "platform/MountTable.h"
#include "platform/PlainText.h"

namespace quorvin {

namespace fs = std::filesystem;

std::optional<double> Indexer::Progress::etaSeconds() const {
  if (msPerFile > 0 && done < total) return msPerFile * static_cast<double>(total - done) / 1000.0;
  return std::nullopt;
}

Indexer::Settings Indexer::Settings::from(const Lookup& lookup) {
  Settings settings;
  auto integer = [&](const char* name) -> std::optional<int64_t> {
    auto text = lookup(name);
    return text ? parseInteger(*text) : std::nullopt;
  };
  auto workers = integer("QUORVIN_WORKERS");
  settings.workers = workers && *workers >= 1 ? *workers : defaultWorkers();
  // A set side and quality are used as they are, unless no JPEG can be made
  // with them. No picture is wider than the largest int, so a larger side
  // reduces nothing, as that one does.
  if (auto side = integer("QUORVIN_THUMB_SIDE"); side && *side >= 1) {
    settings.thumbSide = static_cast<int>(std::min<int64_t>(*side, std::numeric_limits<int>::max()));
  }
  if (auto text = lookup("QUORVIN_THUMB_Q")) {
    auto quality = parseDecimal(*text);
    if (quality && *quality >= 0 && *quality <= 1) settings.thumbQuality = *quality;
  }
  settings.stageOCR = !lookup("QUORVIN_NO_OCR");
  settings.stageEmbed = !lookup("QUORVIN_NO_EMBED");
  settings.stageThumb = !lookup("QUORVIN_NO_THUMB");
  settings.stageHash = !lookup("QUORVIN_NO_HASH");
  return settings;
}

Indexer::Settings Indexer::Settings::fromEnvironment() {
  return from([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

int64_t Indexer::Settings::defaultWorkers(const fs::path& sysfsRoot, const std::optional<std::set<int>>& allowedCPUs) {
  CoreCounts counts = coreCounts(sysfsRoot, allowedCPUs);
  int cores = counts.performance ? *counts.performance : counts.physical ? *counts.physical : 4;
  return std::clamp(cores, 2, 8);
}

int64_t Indexer::Settings::defaultWorkers() { return defaultWorkers("/sys", affinityCPUs()); }

std::shared_ptr<Indexer> Indexer::create(std::shared_ptr<Catalog> catalog, std::shared_ptr<FrameIndex> index,
                                         std::shared_ptr<ImageEncoder> encoder) {
  if (!catalog) throw std::invalid_argument("Indexer: no catalog");
  Settings settings = Settings::fromEnvironment();
  return std::shared_ptr<Indexer>(new Indexer(std::move(catalog), std::move(index), std::move(encoder), settings));
}

Indexer::Indexer(std::shared_ptr<Catalog> catalog, std::shared_ptr<FrameIndex> index,
                 std::shared_ptr<ImageEncoder> encoder, const Settings& settings)
    : catalog_(std::move(catalog)),
      index_(std::move(index)),
      encoder_(std::move(encoder)),
      unreadable_(std::make_shared<UnreadableFiles>(catalog_->path().parent_path())),
      excludedPaths_(systemFolders()),
      workers_(std::max<int64_t>(settings.workers, 1)),
      thumbSide_(settings.thumbSide),
      thumbQuality_(settings.thumbQuality),
      stageOCR_(settings.stageOCR),
      stageEmbed_(settings.stageEmbed),
      stageThumb_(settings.stageThumb),
      stageHash_(settings.stageHash) {}

Indexer::~Indexer() = default;

std::optional<Indexer::Faces> Indexer::faces() const {
  GroupMutexLock lock(configLock_);
  return faces_;
}

void Indexer::setFaces(std::optional<Faces> faces) {
  GroupMutexLock lock(configLock_);
  faces_ = std::move(faces);
}

std::shared_ptr<SpeechRecognizer> Indexer::speech() const {
  GroupMutexLock lock(configLock_);
  return speech_;
}

void Indexer::setSpeech(std::shared_ptr<SpeechRecognizer> speech) {
  GroupMutexLock lock(configLock_);
  speech_ = std::move(speech);
}

void Indexer::setWorkers(int64_t workers) { workers_ = std::max<int64_t>(workers, 1); }

std::vector<std::string> Indexer::normalizedExcludedPaths(std::vector<std::string> paths) {
  for (auto& path : paths) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
  }
  return paths;
}

std::vector<std::string> Indexer::excludedPaths() const {
  GroupMutexLock lock(configLock_);
  return excludedPaths_;
}

void Indexer::setExcludedPaths(std::vector<std::string> paths) {
  paths = normalizedExcludedPaths(std::move(paths));
  GroupMutexLock lock(configLock_);
  excludedPaths_ = std::move(paths);
}

void Indexer::appendExcludedPath(std::string path) {
  GroupMutexLock lock(configLock_);
  excludedPaths_.push_back(std::move(path));
  excludedPaths_ = normalizedExcludedPaths(std::move(excludedPaths_));
}

std::string Indexer::exclusionForm(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  std::string p = (ec ? path : absolute).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool Indexer::matchesExcludedPath(const std::vector<std::string>& list, const std::string& p) {
  for (const auto& entry : list) {
    if (p != entry && (p.size() <= entry.size() || p.compare(0, entry.size(), entry) != 0 || p[entry.size()] != '/'))
      continue;
    if (entry == "/run" && isPathPrefix(kRunMedia, p)) continue;
    return true;
  }
  return false;
}

void Indexer::setOnProgress(std::function<void(const Progress&)> callback) {
  GroupMutexLock lock(configLock_);
  onProgress_ = std::move(callback);
}

void Indexer::setOnCatalogChanged(std::function<void()> callback) {
  GroupMutexLock lock(configLock_);
  onCatalogChanged_ = std::move(callback);
}

Indexer::Progress Indexer::progress() const {
  GroupMutexLock lock(progressLock_);
  return progress_;
}

bool Indexer::isScanning() const {
  GroupMutexLock lock(scheduleLock_);
  return scanRunning_;
}

void Indexer::cancelScan() {
  GroupMutexLock lock(scheduleLock_);
  scanCancelled_ = scanRunning_;
}

void Indexer::updateProgress(const std::function<void(Progress&)>& change) {
  Progress before, after;
  {
    GroupMutexLock lock(progressLock_);
    before = progress_;
    change(progress_);
    after = progress_;
  }
  if (after == before) return;
  std::function<void(const Progress&)> callback;
  {
    GroupMutexLock lock(configLock_);
    callback = onProgress_;
  }
  if (callback) callback(after);
}

void Indexer::notifyCatalogChanged() {
  std::function<void()> callback;
  {
    GroupMutexLock lock(configLock_);
    callback = onCatalogChanged_;
  }
  if (callback) callback();
}

}  // namespace quorvin
