#include "indexer/IndexerSteps.h"

#include <charconv>
#include <vector>

#include "analysis/Places.h"

namespace quorvin {

// In table order the pipeline runs each phase's hooks and startBackfills
// queues the passes. The content hash is the one identify step: a touched
// file whose content is unchanged keeps its row, and a known content is
// copied instead of read. Hashes, durations, devices and places share the
// serial queue and run one after another, after any scan queued before
// them: hashes first, since copies are known by them (a new file reuses a
// copy's frames, search drops copies); durations before speech, which takes
// only videos whose duration is above 0; places last of the four, as the
// first place name loads the gazetteer. Preview frames and speech run on
// queues of their own; a video whose duration is not stored yet when speech
// starts waits for the idle timer's next run.
const std::vector<Indexer::Step>& Indexer::steps() {
  static const std::vector<Step> table = {
      {.name = "content hash",
       .stage = &Indexer::stageHash_,
       .phase = StepPhase::identify,
       .run = &Indexer::hashFile,
       .backfill = &Indexer::backfillHashes},
      // A video's duration comes with its samples (readPictures).
      {.name = "duration", .copy = &Indexer::copyDuration, .backfill = &Indexer::backfillDurations},
      // Stored with the row from the file's metadata, read once for the device and the place.
      {.name = "capture device", .backfill = &Indexer::backfillDevices},
      {.name = "embedding",
       .stage = &Indexer::stageEmbed_,
       .photosOnly = true,
       .run = &Indexer::embedPictures,
       .copy = &Indexer::copyEmbeddings,
       .remote = &Indexer::embedRemote},
      // A copy's row has no text of its own.
      {.name = "text",
       .stage = &Indexer::stageOCR_,
       .photosOnly = true,
       .run = &Indexer::readText,
       .remote = &Indexer::readRemoteText},
      {.name = "thumbnail",
       .stage = &Indexer::stageThumb_,
       .phase = StepPhase::finish,
       .run = &Indexer::makeThumbnail,
       .copy = &Indexer::copyThumbnailOf,
       .remote = &Indexer::makeRemoteThumbnail},
      {.name = "preview frames",
       .phase = StepPhase::finish,
       .run = &Indexer::makePreviews,
       .copy = &Indexer::copyPreviewsOf,
       .backfill = &Indexer::backfillPreviewFrames},
      {.name = "place",
       .phase = StepPhase::record,
       .run = &Indexer::recordPlace,
       .copy = &Indexer::recordPlace,
       .remote = &Indexer::storeGivenPlace,
       .backfill = &Indexer::backfillPlaces},
      // Off while the face scan setting is (indexFaces).
      {.name = "faces", .phase = StepPhase::finish, .run = &Indexer::findFaces, .remote = &Indexer::findRemoteFaces},
      // Only while speech is on (transcribePending).
      {.name = "speech", .backfill = &Indexer::transcribePending},
  };
  return table;
}

void Indexer::runSteps(StepPhase phase, StepSource source, Work& work) {
  for (const Step& step : steps()) {
    const Step::Hook hook = step.hook(source);
    if (step.phase != phase || hook == nullptr) continue;
    const bool stageOff = step.stage != nullptr && !(this->*step.stage) && !(step.photosOnly && work.isVideo());
    if (source == StepSource::file && stageOff) continue;
    (this->*hook)(work);
  }
}

void Indexer::startBackfills(Resolve resolve) {
  for (const Step& step : steps()) {
    if (step.backfill != nullptr) (this->*step.backfill)(resolve);
  }
}

namespace indexer_steps {

PlaceText placeText(const std::optional<DeviceInfo::Position>& position) {
  if (!position) return {};
  char buffer[128];
  char* const end = buffer + sizeof buffer;
  auto put = [end](char* at, double value) -> char* {
    auto [ptr, ec] = std::to_chars(at, end, value, std::chars_format::fixed, 5);
    return ec == std::errc() ? ptr : nullptr;
  };
  char* at = put(buffer, position->lat);
  if (at == nullptr || at == end) return {};
  *at++ = ',';
  at = put(at, position->lon);
  if (at == nullptr) return {};
  return {std::string(buffer, at), Places::shared().name(position->lat, position->lon)};
}

const std::vector<std::string>& ocrLanguages() {
  static const std::vector<std::string> languages = {"id-ID", "en-US"};
  return languages;
}

std::string singleSpaced(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) {
      if (!out.empty()) out += ' ';
      out.append(text, at, end - at);
    }
    at = end + 1;
  }
  return out;
}

}  // namespace indexer_steps

}  // namespace quorvin
