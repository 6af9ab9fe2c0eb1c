// The back-fill passes: values that older rows lack, computed from their
// files and stored through the catalog's work lists.
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <thread>
#include <unordered_map>

#include "analysis/DeviceInfo.h"
#include "analysis/Speech.h"
#include "analysis/VideoSampler.h"
#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerSteps.h"
#include "indexer/UnreadableFiles.h"
#include "platform/Checks.h"
#include "platform/ThreadPriority.h"
#include "platform/UnreadableFile.h"

namespace quorvin {

namespace fs = std::filesystem;
using Item = Catalog::Item;

namespace {

constexpr int64_t kHashBatch = 200;
constexpr int64_t kDurationBatch = 100;
constexpr int64_t kDeviceBatch = 100;
constexpr int64_t kPlacesPage = 200;
constexpr int64_t kSpeechBatch = 5;
constexpr auto kScanWait = std::chrono::seconds(5);

// Where a pass finds an item's file.
struct Whereabouts {
  enum class State {
    file,     // this file, on a disk that is there
    remote,   // a copy of a cloud-drive file: never readable here
    offline,  // its disk is not there now: leave the item pending
  };
  State state = State::offline;
  fs::path file;
};

// Finds the files of work-list items through the caller's resolve function.
// An item is offline when resolve gives nothing for a local item, or when
// its file is missing and its volume's mount point is not there (a disk
// that went away before the volume list noticed). A file missing from a
// disk that is there is handed out, and the pass stores what it can tell.
class Locator {
 public:
  Locator(Catalog& catalog, const Indexer::Resolve& resolve) : catalog_(catalog), resolve_(resolve) {}

  // Resolves a page's items and asks the catalog once which of those
  // without a file are remote copies. Returns the page.
  std::vector<Item> page(std::vector<Item> items) {
    files_.clear();
    remote_.clear();
    std::vector<int64_t> unresolved;
    for (const auto& item : items) {
      auto file = resolved(item);
      if (!file) unresolved.push_back(item.id);
      files_.emplace(item.id, std::move(file));
    }
    if (!unresolved.empty()) {
      try {
        for (const auto& entry : catalog_.trash().remotes(unresolved)) remote_.insert(entry.first);
      } catch (const std::exception&) {
        // Unknown: such items count as offline and stay pending.
      }
    }
    return items;
  }

  // For an item of the last page.
  Whereabouts find(const Item& item) {
    auto known = files_.find(item.id);
    std::optional<fs::path> file = known != files_.end() ? known->second : resolved(item);
    if (!file) return {remote_.count(item.id) > 0 ? Whereabouts::State::remote : Whereabouts::State::offline, {}};
    std::error_code ec;
    if (fs::exists(*file, ec) || diskPresent(item.volumeUUID)) return {Whereabouts::State::file, *file};
    return {Whereabouts::State::offline, {}};
  }

 private:
  std::optional<fs::path> resolved(const Item& item) const {
    try {
      return resolve_ ? resolve_(item) : std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;  // unresolved: the item counts as offline and stays pending
    }
  }

  // The volume's mount point is a folder with something in it ("/" always is).
  bool diskPresent(const std::string& uuid) {
    if (!mounts_) {
      mounts_.emplace();
      try {
        for (const auto& volume : catalog_.trash().volumes()) mounts_->emplace(volume.uuid, volume.mountPath);
      } catch (const std::exception&) {
        // No mount points known: missing files count as offline.
      }
    }
    auto it = mounts_->find(uuid);
    if (it == mounts_->end() || !it->second) return false;
    const std::string& mount = *it->second;
    if (mount == "/") return true;
    std::error_code ec;
    return fs::is_directory(mount, ec) && !fs::is_empty(mount, ec) && !ec;
  }

  Catalog& catalog_;
  const Indexer::Resolve& resolve_;
  std::unordered_map<int64_t, std::optional<fs::path>> files_;
  std::unordered_set<int64_t> remote_;
  std::optional<std::map<std::string, std::optional<std::string>>> mounts_;
};

// Runs read on an item's file while the journal notes it, unless the file is
// recorded unreadable at its present size and time; a reading that kills its
// reader records it. False when the file was not read through.
bool readGuarded(UnreadableFiles& unreadable, const fs::path& file, const std::function<void()>& read) {
  const auto version = UnreadableFiles::versionOf(file);
  if (version && unreadable.recorded(file, *version)) return false;
  std::optional<UnreadableFiles::Reading> reading;
  if (version) reading.emplace(unreadable.reading(file, *version));
  try {
    read();
    return true;
  } catch (const UnreadableFileError& e) {
    if (version) unreadable.record(file, *version, e.cause());
    return false;
  }
}

enum class Outcome { stored, failed, skipped };

Outcome store(const std::function<void()>& write) {
  try {
    write();
    return Outcome::stored;
  } catch (const std::exception&) {
    return Outcome::failed;  // counted in the batch's tally, which says what failed
  }
}

// Tells the outcomes of one batch apart.
struct Tally {
  int64_t tried = 0;
  int64_t stored = 0;
  void add(Outcome outcome) {
    if (outcome != Outcome::skipped) ++tried;
    if (outcome == Outcome::stored) ++stored;
  }
  // Stores were tried and every one failed: the catalog refuses writes (a
  // full disk, a read-only file), and fetching on would only repeat that.
  bool refused() const { return tried > 0 && stored == 0; }
};

// Pages through a work list in increasing id, each page starting above the
// last id handed out, so items left pending are not met again. Ends on an
// empty or failed page and on a page whose stores were all refused.
// Returns the number of values stored.
int64_t pageByID(const std::function<std::vector<Item>(int64_t afterID)>& fetch,
                 const std::function<Outcome(const Item&)>& handle) {
  int64_t afterID = 0;
  int64_t stored = 0;
  for (;;) {
    std::vector<Item> page;
    try {
      page = fetch(afterID);
    } catch (const std::exception&) {
      break;  // the pass ends; its rows stay pending for the next pass
    }
    if (page.empty()) break;
    Tally tally;
    for (const auto& item : page) {
      afterID = std::max(afterID, item.id);
      tally.add(handle(item));
    }
    stored += tally.stored;
    if (tally.refused()) break;
  }
  return stored;
}

// A pass over a work list paged by id: each item is handed to `handle`
// with its whereabouts, unless its disk is offline. Returns the values stored.
std::function<int64_t()> pagedPass(std::shared_ptr<Catalog> catalog, Indexer::Resolve resolve,
                                   std::function<std::vector<Item>(Catalog&, int64_t afterID)> fetch,
                                   std::function<Outcome(Catalog&, const Item&, const Whereabouts&)> handle) {
  return [catalog = std::move(catalog), resolve = std::move(resolve), fetch = std::move(fetch),
          handle = std::move(handle)] {
    Locator locator(*catalog, resolve);
    return pageByID([&](int64_t afterID) { return locator.page(fetch(*catalog, afterID)); },
                    [&](const Item& item) {
                      auto where = locator.find(item);
                      if (where.state == Whereabouts::State::offline) return Outcome::skipped;
                      return handle(*catalog, item, where);
                    });
  };
}

// Clears a single-instance flag of the indexer when a run ends, however it
// ends, unless the indexer is gone by then.
class RunFlag {
 public:
  RunFlag(std::weak_ptr<Indexer> indexer, std::function<void(Indexer&)> clear)
      : indexer_(std::move(indexer)), clear_(std::move(clear)) {}
  ~RunFlag() {
    if (auto indexer = indexer_.lock()) clear_(*indexer);
  }
  RunFlag(const RunFlag&) = delete;
  RunFlag& operator=(const RunFlag&) = delete;

 private:
  std::weak_ptr<Indexer> indexer_;
  std::function<void(Indexer&)> clear_;
};

// Clears a single-instance flag, which the call that posted the run set.
void endRun(bool& running) {
  QUORVIN_DCHECK(running);
  running = false;
}

}  // namespace

void Indexer::queueBackfill(std::function<int64_t()> pass) {
  queue_.post([self = shared_from_this(), pass = std::move(pass)] {
    if (pass() > 0) self->notifyCatalogChanged();
  });
}

void Indexer::backfillHashes(Resolve resolve) {
  queueBackfill(pagedPass(
      catalog_, std::move(resolve),
      [](Catalog& catalog, int64_t afterID) { return catalog.items().itemsWithoutHash(afterID, kHashBatch); },
      [](Catalog& catalog, const Item& item, const Whereabouts& where) {
        // "" (unreadable, or a remote copy) is stored as "-".
        std::string hash = where.state == Whereabouts::State::file ? contentHash(where.file, item.size) : "";
        return store([&] { catalog.items().setContentHash(item.id, hash); });
      }));
}

void Indexer::backfillDurations(Resolve resolve) {
  queueBackfill(pagedPass(
      catalog_, std::move(resolve),
      [](Catalog& catalog, int64_t afterID) { return catalog.items().videosWithoutDuration(afterID, kDurationBatch); },
      [unreadable = unreadable_](Catalog& catalog, const Item& item, const Whereabouts& where) {
        // Not above 0 is stored as -1: tried once.
        double seconds = 0;
        if (where.state == Whereabouts::State::file)
          readGuarded(*unreadable, where.file, [&] { seconds = VideoSampler::duration(where.file); });
        return store([&] { catalog.items().setDuration(item.id, seconds); });
      }));
}

void Indexer::backfillDevices(Resolve resolve) {
  queueBackfill(pagedPass(
      catalog_, std::move(resolve),
      [](Catalog& catalog, int64_t afterID) { return catalog.items().itemsWithoutDevice(afterID, kDeviceBatch); },
      [unreadable = unreadable_](Catalog& catalog, const Item& item, const Whereabouts& where) {
        DeviceInfo::Capture capture;
        if (where.state == Whereabouts::State::file) {
          readGuarded(*unreadable, where.file,
                      [&] { capture = DeviceInfo::of(where.file, item.kind == Catalog::Kind::video); });
        }
        std::string source(DeviceInfo::rawValue(capture.source));
        return store([&] { catalog.items().setDevice(item.id, capture.device, source); });
      }));
}

void Indexer::backfillPlaces(Resolve resolve) {
  queueBackfill(pagedPass(
      catalog_, std::move(resolve),
      [](Catalog& catalog, int64_t afterID) { return catalog.items().itemsWithoutGPS(afterID, kPlacesPage); },
      [unreadable = unreadable_](Catalog& catalog, const Item& item, const Whereabouts& where) {
        // Remote copies are skipped too: their import gives the position.
        if (where.state != Whereabouts::State::file) return Outcome::skipped;
        std::optional<DeviceInfo::Position> position;
        readGuarded(*unreadable, where.file,
                    [&] { position = DeviceInfo::coordinate(where.file, item.kind == Catalog::Kind::video); });
        auto text = indexer_steps::placeText(position);
        return store([&] { catalog.items().setPlace(item.id, text.gps, text.place); });
      }));
}

void Indexer::transcribePending(Resolve resolve) {
  if (!speech()) return;
  {
    GroupMutexLock lock(scheduleLock_);
    if (!speechEnabled_ || speechRunning_) return;
    speechRunning_ = true;
  }
  speechQueue_.post([weak = weak_from_this(), catalog = catalog_, unreadable = unreadable_,
                      resolve = std::move(resolve)] {
    lowerCurrentThreadPriority(ThreadPriority::background);
    RunFlag running(weak, [](Indexer& indexer) {
      GroupMutexLock lock(indexer.scheduleLock_);
      endRun(indexer.speechRunning_);
    });
    // Speech stays on and the indexer is there: read under scheduleLock_.
    auto stillOn = [&weak]() -> std::shared_ptr<Indexer> {
      auto self = weak.lock();
      if (!self) return nullptr;
      GroupMutexLock lock(self->scheduleLock_);
      return self->speechEnabled_ ? self : nullptr;
    };
    Locator locator(*catalog, resolve);
    // Newest first; each batch starts below the last video handed out.
    double beforeMtime = std::numeric_limits<double>::infinity();
    int64_t beforeID = std::numeric_limits<int64_t>::max();
    for (;;) {
      std::shared_ptr<SpeechRecognizer> recognizer;
      if (auto self = stillOn()) recognizer = self->speech();
      if (!recognizer) return;
      std::vector<Item> batch;
      try {
        batch = locator.page(catalog->items().videosWithoutSpeech(beforeMtime, beforeID, kSpeechBatch));
      } catch (const std::exception&) {
        return;  // the pass ends; the videos stay pending for the next pass
      }
      if (batch.empty()) return;
      Tally tally;
      for (const auto& video : batch) {
        beforeMtime = video.mtime;
        beforeID = video.id;
        auto self = stillOn();
        if (!self) return;
        auto where = locator.find(video);
        if (where.state == Whereabouts::State::offline) continue;
        // A remote copy cannot be heard, and a failed transcription is the
        // empty text: both are stored as "-" and not tried again. A tool or
        // model that has gone since the start fails every video: the pass
        // stops and leaves them pending.
        std::string text;
        if (where.state == Whereabouts::State::file) {
          if (!recognizer->toolAndModelPresent()) return;
          // A recorded file gives the empty text, stored as "-".
          readGuarded(*unreadable, where.file, [&] { text = recognizer->transcribe(where.file); });
        }
        Outcome outcome = store([&] { catalog->items().setSpeech(video.id, text); });
        tally.add(outcome);
        if (outcome == Outcome::stored && where.state == Whereabouts::State::file) self->notifyCatalogChanged();
      }
      if (tally.refused()) return;
    }
  });
}

void Indexer::backfillPreviewFrames(Resolve resolve) {
  {
    GroupMutexLock lock(scheduleLock_);
    if (previewRunning_) return;
    previewRunning_ = true;
  }
  previewQueue_.post([weak = weak_from_this(), catalog = catalog_, unreadable = unreadable_,
                       resolve = std::move(resolve)] {
    lowerCurrentThreadPriority(ThreadPriority::utility);
    RunFlag running(weak, [](Indexer& indexer) {
      GroupMutexLock lock(indexer.scheduleLock_);
      endRun(indexer.previewRunning_);
    });
    PictureFiles done;
    if (auto self = weak.lock()) {
      done = self->pictureFiles();
    } else {
      return;
    }
    std::vector<Item> videos;
    try {
      videos = catalog->items().videoItems();
    } catch (const std::exception&) {
      return;  // the pass ends; the next scan or mount runs it again
    }
    int64_t written = 0;
    for (const auto& video : videos) {
      const Catalog::ItemSignature version{video.id, video.mtime, video.size};
      if (done.hasPreviews(video.id) || done.triedToMake(version)) continue;
      std::shared_ptr<Indexer> self;
      // No writes while a scan runs.
      for (;;) {
        self = weak.lock();
        if (!self) return;
        if (!self->isScanning()) break;
        self.reset();
        std::this_thread::sleep_for(kScanWait);
      }
      std::optional<fs::path> file;
      try {
        file = resolve ? resolve(video) : std::nullopt;
      } catch (const std::exception&) {
        // Unresolved, the video is passed over like one whose disk is offline.
      }
      if (!file) continue;
      std::vector<Catalog::Frame> frames;
      try {
        frames = catalog->items().frames(video.id);
      } catch (const std::exception&) {
        continue;  // this video waits for the next pass; the others go on
      }
      bool wrote = false;
      // A video whose reading kills its reader gives no more frames.
      readGuarded(*unreadable, *file, [&] {
        for (const auto& pick : indexer_steps::spread(frames, indexer_steps::kPreviewFrames)) {
          try {
            Image image = VideoSampler::frame(*file, std::max(pick.ts, 0.0), kPreviewSide);
            wrote = self->writePreviewFrame(image, video.id, pick.ts) || wrote;
          } catch (const UnreadableFileError&) {
            throw;
          } catch (const std::exception&) {
            // That frame is left out; a video that gives none is marked below.
          }
        }
      });
      if (wrote) {
        ++written;
      } else if (std::error_code ec; fs::is_regular_file(*file, ec)) {
        // The file is there and gives no frame: not tried again until it changes.
        self->markUnmade(version);
      }
    }
    if (written > 0) {
      if (auto self = weak.lock()) self->notifyCatalogChanged();
    }
  });
}

}  // namespace quorvin
