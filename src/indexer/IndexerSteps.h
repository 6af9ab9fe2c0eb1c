#pragma once

// The analysis steps of an item in one table, and small steps the per-file
// pipeline, the back-fill passes and remote imports share.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/DeviceInfo.h"
#include "analysis/VideoSampler.h"
#include "catalog/CatalogRecords.h"
#include "indexer/Indexer.h"
#include "platform/Image.h"

namespace quorvin {

// One item on its way into the catalog: what the steps read, and what they
// fill in for its row.
struct Indexer::Work {
  std::filesystem::path file{};  // empty for a remote import
  std::string volumeUUID{};
  std::string rel{};
  CatalogRecords::Kind kind = CatalogRecords::Kind::photo;
  int64_t size = 0;
  bool isVideo() const { return kind == CatalogRecords::Kind::video; }

  // Read by the steps.
  DeviceInfo::Metadata metadata{};             // the file's; a remote import's position is given
  std::vector<VideoSampler::Frame> samples{};  // a video's sampled frames
  std::optional<Image> picture{};              // a photo's, decoded once, or a remote import's
  double ts = -1.0;                            // the time of a remote import's picture
  std::vector<CatalogRecords::Frame> known{};  // the stored frames of the file's content
  std::vector<CatalogRecords::Item> copies{};  // the items with that content

  // Filled in by the steps; id once the row is written.
  std::string hash{};
  std::vector<CatalogRecords::FrameInput> frames{};
  std::string ocr{};
  double duration = 0;
  int64_t id = 0;
};

// One analysis step: what it does to a new or changed file, to a file whose
// content a catalogued item has, to a remote import, and the pass that fills
// it into older rows. A hook left null does nothing there.
struct Indexer::Step {
  using Hook = void (Indexer::*)(Work&);
  using Backfill = void (Indexer::*)(Resolve);

  std::string_view name;
  // The setting (QUORVIN_NO_*) without which the pipeline skips `run`; with
  // photosOnly, videos run it whatever the setting says.
  const bool Indexer::*stage = nullptr;
  bool photosOnly = false;
  StepPhase phase = StepPhase::analyse;
  Hook run = nullptr;           // on a new or changed file, its pictures read
  Hook copy = nullptr;          // on a file whose content the catalog has, from its copies
  Hook remote = nullptr;        // on a remote import
  Backfill backfill = nullptr;  // queues the pass over rows that lack the step's values

  Hook hook(StepSource source) const {
    switch (source) {
      case StepSource::file:
        return run;
      case StepSource::copy:
        return copy;
      case StepSource::remote:
        return remote;
    }
    return nullptr;
  }
};

namespace indexer_steps {

// An item's stored position and place name: "%.5f,%.5f" (latitude first,
// whatever the locale) and the gazetteer's name of it; two empty texts
// without a position.
struct PlaceText {
  std::string gps;
  std::string place;
};
PlaceText placeText(const std::optional<DeviceInfo::Position>& position);

// How many of a video's sampled frames are kept as its preview frames.
inline constexpr int64_t kPreviewFrames = 4;

// count elements spread evenly over the list; all of it when count ≤ 0 or
// count ≥ its length.
template <class T>
std::vector<T> spread(const std::vector<T>& list, int64_t count) {
  const auto n = static_cast<int64_t>(list.size());
  if (count <= 0 || count >= n) return list;
  std::vector<T> picked;
  picked.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    auto at = static_cast<size_t>((static_cast<double>(i) + 0.5) / static_cast<double>(count) * static_cast<double>(n));
    picked.push_back(list[std::min(at, list.size() - 1)]);
  }
  return picked;
}

// The languages text is read in, Indonesian first.
const std::vector<std::string>& ocrLanguages();

// The words of a recognised text with single spaces between them and none around.
std::string singleSpaced(const std::string& text);

}  // namespace indexer_steps

}  // namespace quorvin
