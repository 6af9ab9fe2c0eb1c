// Reaches the indexer's private parts for the tests and benchmarks, and waits
// for its queues. Header only, without the test framework.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "indexer/Indexer.h"
#include "indexer/IndexerSteps.h"
#include "indexer/VolumeInfo.h"
#include "platform/Image.h"
#include "platform/WorkQueue.h"

namespace quorvin {

namespace test {

// Waits until every task posted to the queue so far has run.
inline void drain(WorkQueue& queue) {
  std::promise<void> done;
  auto future = done.get_future();
  queue.post([&done] { done.set_value(); });
  // A queue stuck for two minutes fails the test instead of hanging it.
  if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) std::abort();
}

}  // namespace test

struct IndexerTestAccess {
  using Work = Indexer::Work;
  // Writes the rows of a new or changed file from its Work, as the pipeline does after its identify steps.
  static void writeContent(Indexer& i, const VolumeInfo& volume, const std::string& rel, double mtime, Work& work) {
    i.writeContent(volume, rel, mtime, work);
  }
  static WorkQueue& queue(Indexer& i) { return i.queue_; }
  static WorkQueue& pool(Indexer& i) { return i.pool_; }
  static int queueThreads(const Indexer& i) { return i.queue_.threadCount() + i.pool_.threadCount(); }
  // Waits for the scan, speech and preview queues.
  static void drainAll(Indexer& i) {
    test::drain(i.queue_);
    test::drain(i.speechQueue_);
    test::drain(i.previewQueue_);
  }

  static void recordFinished(Indexer& i, int64_t finished, double ms) { i.recordFinished(finished, ms); }
  static void updateProgress(Indexer& i, const std::function<void(Indexer::Progress&)>& change) {
    i.updateProgress(change);
  }
  static void notifyCatalogChanged(Indexer& i) { i.notifyCatalogChanged(); }
  static Indexer::FrameAnalysis analyseFrames(Indexer& i, const std::vector<VideoSampler::Frame>& samples) {
    return i.analyseFrames(samples);
  }
  static std::vector<uint8_t> greyRendering(const Image& image) { return Indexer::greyRendering(image); }
  static double difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return Indexer::difference(a, b);
  }
  static double sameFrame() { return Indexer::sameFrame(); }
  // True when the path, in the form exclusions are matched in, is an excluded prefix or below one.
  static bool matchesExcludedPaths(const Indexer& i, const std::filesystem::path& path) {
    return Indexer::matchesExcludedPath(i.excludedPaths(), Indexer::exclusionForm(path));
  }

  // The back-fill passes of the step table, one at a time.
  static void backfillHashes(Indexer& i, Indexer::Resolve resolve) { i.backfillHashes(std::move(resolve)); }
  static void backfillDurations(Indexer& i, Indexer::Resolve resolve) { i.backfillDurations(std::move(resolve)); }
  static void backfillDevices(Indexer& i, Indexer::Resolve resolve) { i.backfillDevices(std::move(resolve)); }
  static void backfillPlaces(Indexer& i, Indexer::Resolve resolve) { i.backfillPlaces(std::move(resolve)); }

  // The indexer's locks, one LockGroup.
  static std::vector<GroupMutex*> locks(Indexer& i) { return {&i.configLock_, &i.scheduleLock_, &i.progressLock_}; }

  static void setRunning(Indexer& i, bool running) {
    GroupMutexLock lock(i.scheduleLock_);
    i.scanRunning_ = running;
  }
  static bool cancelled(Indexer& i) {
    GroupMutexLock lock(i.scheduleLock_);
    return i.scanCancelled_;
  }
  static bool speechRunning(Indexer& i) {
    GroupMutexLock lock(i.scheduleLock_);
    return i.speechRunning_;
  }
  static bool previewRunning(Indexer& i) {
    GroupMutexLock lock(i.scheduleLock_);
    return i.previewRunning_;
  }

  // Called with each photo or video before its pictures are read.
  static void setBeforeReadingPictures(Indexer& i, std::function<void(const std::filesystem::path&)> hook) {
    i.beforeReadingPictures_ = std::move(hook);
  }

  static int thumbSide(const Indexer& i) { return i.thumbSide_; }
  static double thumbQuality(const Indexer& i) { return i.thumbQuality_; }
  static bool stageHash(const Indexer& i) { return i.stageHash_; }
  static bool stageOCR(const Indexer& i) { return i.stageOCR_; }

  static void writeThumbnail(Indexer& i, int64_t id, const Image& image, int maxSide) {
    i.writeThumbnail(id, image, maxSide);
  }
  static void writeThumbnail(Indexer& i, int64_t id, const std::filesystem::path& file) { i.writeThumbnail(id, file); }
  static void copyThumbnail(Indexer& i, int64_t from, int64_t to) { i.copyThumbnail(from, to); }
  static void writePreviewFrame(Indexer& i, const Image& image, int64_t id, double ts) {
    i.writePreviewFrame(image, id, ts);
  }
  static void copyPreviewFrames(Indexer& i, int64_t from, int64_t to) { i.copyPreviewFrames(from, to); }
};

namespace test {

// Waits until every scan and drain queued on the indexer so far has ended.
inline void waitIdle(Indexer& indexer) { drain(IndexerTestAccess::queue(indexer)); }

}  // namespace test
}  // namespace quorvin
