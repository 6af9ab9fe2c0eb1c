#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/DeviceInfo.h"
#include "analysis/VideoSampler.h"
#include "catalog/CatalogRecords.h"
#include "indexer/FrameIndex.h"
#include "platform/Image.h"
#include "platform/LockGroup.h"
#include "platform/Mutex.h"
#include "platform/WorkQueue.h"

namespace quorvin {

class Catalog;
class ImageEncoder;
class TextRecognition;
class SpeechRecognizer;
class FaceEncoder;
class FaceClusters;
class VolumeInfo;
class MountTable;
class UnreadableFiles;
struct TreeEntry;
struct TreeWalkResult;

// The indexing pipeline's one long-lived object: its collaborators, queues,
// settings, exclusions, pending paths and the progress record. No two locks
// are ever held together (a debug build stops at the taking of a second:
// they are one LockGroup), nor while calling out; flags and workers are atomics.
// Locks: scheduleLock_ the work scheduled and under way (the pending paths, the scans queued and the one
// running, its cancel request, the speech and preview passes running, the files in the pipeline, the
// unwritten files and the full-disk state), progressLock_ progress_, configLock_
// faces/speech/exclusions/callbacks.
class Indexer : public std::enable_shared_from_this<Indexer> {
 public:
  // What the user interface polls while files are indexed.
  struct Progress {
    bool scanning = false;
    int64_t done = 0;   // files of the current or last scan finished
    int64_t total = 0;  // files the current or last scan queued
    std::optional<std::string> currentVolume;
    std::optional<std::string> lastError;  // file name, ": ", error text
    double msPerFile = 0;                  // smoothed, divided by the workers; 0 not yet measured
    int64_t unwritten = 0;                 // files whose row waits to be written again (retryUnwritten)

    // msPerFile × (total − done) / 1000 while files remain and a time is known.
    std::optional<double> etaSeconds() const;
    bool operator==(const Progress&) const = default;
  };

  // The face model with the clusters that file its faces into people.
  struct Faces {
    std::shared_ptr<FaceEncoder> encoder;
    std::shared_ptr<FaceClusters> clusters;
  };

  // Values read from the environment once, when an indexer is built.
  struct Settings {
    int64_t workers = 4;         // QUORVIN_WORKERS, 1 or more, else defaultWorkers()
    int thumbSide = 256;         // QUORVIN_THUMB_SIDE, 1 or more
    double thumbQuality = 0.75;  // QUORVIN_THUMB_Q, 0 to 1
    bool stageOCR = true;        // false when QUORVIN_NO_OCR is present
    bool stageEmbed = true;      // QUORVIN_NO_EMBED
    bool stageThumb = true;      // QUORVIN_NO_THUMB
    bool stageHash = true;       // QUORVIN_NO_HASH

    using Lookup = std::function<std::optional<std::string>(const char* name)>;
    static Settings from(const Lookup& lookup);
    static Settings fromEnvironment();

    // Performance cores, else physical cores, else 4, clamped to 2…8, within
    // this process's CPU affinity.
    static int64_t defaultWorkers();
    static int64_t defaultWorkers(const std::filesystem::path& sysfsRoot,
                                  const std::optional<std::set<int>>& allowedCPUs);
  };

  // Builds the indexer on the engine's catalog, vector index and image
  // encoder (the pipeline needs all three; only the catalog may not be null
  // here). Reads the settings; starts no thread. Throws
  // std::invalid_argument for a null catalog.
  static std::shared_ptr<Indexer> create(std::shared_ptr<Catalog> catalog, std::shared_ptr<FrameIndex> index,
                                         std::shared_ptr<ImageEncoder> encoder);
  ~Indexer();
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Absent: no face detection.
  std::optional<Faces> faces() const;
  void setFaces(std::optional<Faces> faces);
  bool faceScanEnabled() const { return faceScanEnabled_; }
  void setFaceScanEnabled(bool on) { faceScanEnabled_ = on; }
  std::shared_ptr<SpeechRecognizer> speech() const;
  void setSpeech(std::shared_ptr<SpeechRecognizer> speech);
  bool speechEnabled() const { return speechEnabled_; }
  void setSpeechEnabled(bool on) { speechEnabled_ = on; }
  int64_t workers() const { return workers_; }
  // Values below 1 store 1: a scan needs at least one worker permit.
  void setWorkers(int64_t workers);
  bool indexAllFiles() const { return indexAllFiles_; }
  void setIndexAllFiles(bool on) { indexAllFiles_ = on; }

  // Absolute path prefixes never indexed. Every change drops one trailing
  // "/" of each entry longer than "/".
  std::vector<std::string> excludedPaths() const;
  void setExcludedPaths(std::vector<std::string> paths);
  void appendExcludedPath(std::string path);

  // Told every change of the progress record, on the thread that made it.
  void setOnProgress(std::function<void(const Progress&)> callback);
  // Told that the catalog changed, on the thread that changed it.
  void setOnCatalogChanged(std::function<void()> callback);

  Progress progress() const;
  bool isScanning() const;
  // Asks a running scan to stop submitting files; while idle, clears a stale request.
  void cancelScan();

  // Lower-case hexadecimal SHA-256 of the size as 8 big-endian bytes and the
  // windows of 256 KiB at 0, size/2 − 128 KiB and size − 256 KiB (placed by
  // the given size); "" when the file cannot be read.
  static std::string contentHash(const std::filesystem::path& file, int64_t size);

  // thumbs/"<id>.jpg", whether or not it exists.
  std::filesystem::path thumbnailPath(int64_t itemID) const;
  // Deletes each item's thumbnail and every "<id>.<t>.jpg" preview frame.
  void removeThumbnails(const std::vector<int64_t>& itemIDs);

  // Scans and pending paths (IndexerScan.cpp).
  // Queues a scan of the folder on the serial queue; returns at once. The
  // root is resolved first ("." and ".." and links); the walk stays on its
  // filesystem and never enters the catalog's own folder.
  void scan(const std::filesystem::path& root);
  // The ids of the volumes of the scans queued (by where their roots are in
  // the table) and of the one running, whose volume rows must stay.
  std::set<std::string> scanVolumes(const MountTable& table) const;
  // Adds absolute file paths to the pending list (others are dropped) and,
  // when no scan runs, queues a drain. A path that is gone takes its own
  // row and every live row below it (a folder moved away) to the trash.
  void ingest(const std::vector<std::filesystem::path>& files);
  // An excluded path prefix, the catalog's folder or below it, or a
  // component that is hidden, a package (".app", ".photoslibrary"),
  // "node_modules" or "Library".
  bool isExcluded(const std::filesystem::path& path) const;

  // Files whose row could not be written because the catalog's disk failed
  // or had no room (IndexerRetry.cpp) wait to be tried again; while the disk
  // has no room, scans take no new files. Queues one pass over the waiting
  // files on the serial queue (after a running scan) and returns at once;
  // once all are written, the scans the full disk cut short run again. The
  // agent calls it on a timer.
  void retryUnwritten();

  // Folder preview (IndexerPreview.cpp): what a scan of the folder would find.
  struct ScanPreview {
    int64_t photos = 0;
    int64_t videos = 0;
    int64_t toScan = 0;
    bool operator==(const ScanPreview&) const = default;
  };
  ScanPreview previewScan(const std::filesystem::path& root);

  // Back-fill passes (IndexerBackfill.cpp). Each queues its work and returns
  // at once; `resolve` gives an item's file while its volume is mounted.
  // Items whose disk is offline stay pending for a later pass; the speech
  // and preview passes run one at a time, a call during a run does nothing.
  using Resolve = std::function<std::optional<std::filesystem::path>(const CatalogRecords::Item&)>;
  // Queues the back-fill pass of every analysis step, in the order of the
  // step table (IndexerSteps.cpp).
  void startBackfills(Resolve resolve);
  void backfillPreviewFrames(Resolve resolve);
  void transcribePending(Resolve resolve);

  // One cloud-drive file to import: its path on the remote volume, its
  // remote key, what the drive says of it (a duration for videos, a position
  // when known) and the picture sent with it, if any.
  struct RemoteImport {
    std::string volumeUUID;
    std::string relativePath;
    std::string remoteID;
    CatalogRecords::Kind kind = CatalogRecords::Kind::photo;
    double mtime = 0;
    int64_t size = 0;
    double duration = 0;
    std::optional<Image> image;
    std::optional<double> lat;
    std::optional<double> lon;
  };
  // Remote items (IndexerRemote.cpp): imports one cloud-drive file as an
  // item of the remote volume, replacing an earlier import of the path, and
  // returns its id. Throws the picture's preparation and embedding errors
  // before anything changes, the catalog's errors of the write, and then of
  // the remote key, place and frames (the item exists by then).
  int64_t indexRemote(RemoteImport file);

  static constexpr int kPreviewSide = 240;
  static constexpr double kPreviewQuality = 0.7;
  static constexpr int kRemoteThumbSide = 512;

 private:
  friend struct IndexerTestAccess;

  Indexer(std::shared_ptr<Catalog> catalog, std::shared_ptr<FrameIndex> index, std::shared_ptr<ImageEncoder> encoder,
          const Settings& settings);

  // The analysis steps (IndexerSteps.h): one table that the pipeline, the
  // copy path, remote imports and the back-fill schedule read.
  struct Step;
  struct Work;
  // When a step's hooks run on an item; within a phase, in table order.
  enum class StepPhase {
    identify,  // before the file's content is compared with its rows'
    analyse,   // before the row is written: the row's values
    record,    // after the row is written, before the vector index has the item
    finish,    // once the index has it: pictures and faces
  };
  // Which of a step's hooks runs: a file read by the pipeline, a file whose
  // content the catalog has, a remote import.
  enum class StepSource { file, copy, remote };
  static const std::vector<Step>& steps();
  // Runs the hook of every step of the phase on the item, in table order;
  // a file's hook is skipped while the step's stage is off.
  void runSteps(StepPhase phase, StepSource source, Work& work);

  // Applies change to the progress record and tells onProgress when
  // anything differs afterwards.
  void updateProgress(const std::function<void(Progress&)>& change);
  void notifyCatalogChanged();

  // Queues a back-fill pass on queue_; it returns how many values it stored,
  // and a change is reported when that is more than none.
  void queueBackfill(std::function<int64_t()> pass);

  // Writes "<id>.jpg" from a picture, reduced so its longer side is at most
  // maxSide (thumbSide_, or kRemoteThumbSide for remote items); true when written.
  bool writeThumbnail(int64_t itemID, const Image& image, int maxSide);
  // Writes "<id>.jpg" from the file's first picture; nothing when it cannot
  // be read. True when written.
  bool writeThumbnail(int64_t itemID, const std::filesystem::path& file);
  // Copies "<from>.jpg" to "<to>.jpg"; a missing source or an existing target is left alone.
  void copyThumbnail(int64_t from, int64_t to);
  // Writes "<id>.<t>.jpg", t = trunc(ts × 10); true when the file was written.
  bool writePreviewFrame(const Image& image, int64_t itemID, double ts);
  // Copies every "<from>.<t>.jpg" to "<to>.<t>.jpg" that does not exist yet.
  void copyPreviewFrames(int64_t from, int64_t to);

  // The items that have a thumbnail and those that have preview frames in
  // the thumbs folder, and the file versions whose pictures could not be
  // made ("<id>.<version>.unmade"), from one listing of it.
  struct PictureFiles {
    std::vector<int64_t> thumbnails;                    // sorted
    std::vector<int64_t> previews;                      // sorted
    std::vector<std::pair<int64_t, std::string>> unmade;  // sorted
    bool hasThumbnail(int64_t id) const { return std::binary_search(thumbnails.begin(), thumbnails.end(), id); }
    bool hasPreviews(int64_t id) const { return std::binary_search(previews.begin(), previews.end(), id); }
    bool triedToMake(const CatalogRecords::ItemSignature& row) const {
      return std::binary_search(unmade.begin(), unmade.end(), std::pair(row.id, pictureVersion(row)));
    }
  };
  PictureFiles pictureFiles() const;
  // What an item's catalogued file still lacks of the pictures the pipeline
  // makes; nothing once making them from this version of the file failed.
  struct MissingPictures {
    bool thumbnail = false;
    bool previews = false;  // videos only
    bool any() const { return thumbnail || previews; }
  };
  MissingPictures missingPictures(const PictureFiles& files, const CatalogRecords::ItemSignature& row,
                                  bool isVideo) const;
  // Makes the missing pictures of an unchanged item again from its file;
  // when some cannot be made, marks this version of the file so that they
  // are not tried again until it changes. Throws the sampler's errors (after marking).
  void remakePictures(const std::filesystem::path& file, const CatalogRecords::ItemSignature& row, bool isVideo,
                      MissingPictures missing);
  // The version of an item's file as its row states it: its size and the
  // exact bits of its modification time.
  static std::string pictureVersion(const CatalogRecords::ItemSignature& row);
  // Writes thumbs/"<id>.<version>.unmade": the pictures of that version of
  // the item's file could not be made. A failed write is passed over (the
  // pictures are then tried once more).
  void markUnmade(const CatalogRecords::ItemSignature& row);

  static std::vector<std::string> normalizedExcludedPaths(std::vector<std::string> paths);
  // The path made absolute (kept as given when that fails), "." and ".."
  // taken out, without a trailing "/": the form exclusions are matched in.
  static std::string exclusionForm(const std::filesystem::path& path);
  // True when p (absolute, normalised) is an entry of the list or below one.
  static bool matchesExcludedPath(const std::vector<std::string>& list, const std::string& p);

  // The exclusion rules taken once for one walk or one check.
  struct Exclusions {
    std::vector<std::string> prefixes;
    std::string dataFolder;  // the catalog's folder, resolved
    // An excluded prefix or the data folder covers p.
    bool cover(const std::string& p) const;
    // A component name that excludes whatever lies in or below it.
    static bool excludes(std::string_view component);
  };
  Exclusions exclusions() const;

  // The walk of a scan and of a preview: folders entered unless excluded,
  // files handed to onFile unless excluded. root must be resolved.
  TreeWalkResult walk(const std::filesystem::path& root,
                      const std::function<void(const std::filesystem::path& file, const TreeEntry& entry)>& onFile);

  // Where a media file met by a walk stands for a scan: skipped unless it is
  // a regular file the walk described, else stale when its catalog row at
  // rel among the volume's signatures is missing or out of date. A current
  // row goes to `current` when one is given.
  enum class Staleness { skipped, current, stale };
  using Signatures = std::unordered_map<std::string, CatalogRecords::ItemSignature>;
  static Staleness staleness(const Signatures& signatures, const std::string& rel, const TreeEntry& entry,
                             CatalogRecords::ItemSignature* current = nullptr);
  // The live rows of the volume, read once for a walk; none without a
  // volume or when the catalog cannot be read (every file is then stale).
  Signatures signaturesOf(const std::optional<VolumeInfo>& volume);

  // The volume-relative path of an entry below the walk's root, from the
  // root's own relative path.
  static std::string relativeBelow(const std::string& rootRel, const std::filesystem::path& root,
                                   const std::filesystem::path& entry);

  // Scans and pending paths.
  void runScan(const std::filesystem::path& root);
  // Moves the rows below the root, of those read before the walk, that the
  // walk did not see to the trash; true when it moved any.
  bool markVanished(const Signatures& rows, const std::filesystem::path& root, const std::string& rootRel,
                    const TreeWalkResult& walked, const std::unordered_set<std::string>& seen);
  // A file a scan hands to the pipeline: new or changed, or unchanged and
  // lacking pictures.
  struct Queued {
    std::filesystem::path file;
    MissingPictures missing;
  };
  // The files of a scan that failed, and the last failure's text; the files
  // kept to be written again; diskGone when the scan ended because its disk
  // went away, diskFull when it stopped because the catalog's disk had no room.
  struct Failures {
    int64_t count = 0;
    std::string last;
    int64_t unwritten = 0;
    bool diskGone = false;
    bool diskFull = false;
    void add(int64_t files, std::string text) {
      count += files;
      last = std::move(text);
    }
  };
  // Runs the pipeline for the files on the pool, workers() at a time, until
  // done or cancelled, then drains the pending paths; adds the files that
  // failed to `failures`.
  void processQueued(const VolumeInfo& volume, const std::vector<Queued>& todo, Failures& failures);
  // Marks a scan running from its start until it ends, however it ends.
  class ScanRun;
  // The scan of a root on its volume: the volume row, the walk, the files
  // through the pipeline and the log of their failures; true when the
  // catalog changed.
  bool scanOn(const std::filesystem::path& root, const VolumeInfo& vol);
  // Walks the root: records the files of kind other, trashes the rows of
  // files gone and returns the media files the pipeline takes. Sets changed
  // when it wrote; adds failed writes to `failures`.
  std::vector<Queued> walkForScan(const std::filesystem::path& root, const VolumeInfo& vol, Failures& failures,
                                  bool& changed);
  void drainPending();
  // A pending path placed with its round's mount table; volumesWritten
  // holds the ids whose volume row that round has written.
  void handlePending(const std::filesystem::path& file, const MountTable& mounts,
                     std::unordered_set<std::string>& volumesWritten);
  // The progress of a scan whose finished-th file took ms.
  void recordFinished(int64_t finished, double ms);

  // How a file's pipeline run ended: through, failed, or failed in the
  // catalog because its disk failed (io) or had no room.
  enum class RunOutcome { done, failed, diskFailed, noRoom };
  // Notes the outcome (IndexerRetry.cpp): a failure of the catalog's disk
  // keeps the file among the unwritten ones, anything else takes it out; a
  // run that went through means the disk has room again.
  void noteOutcome(const std::filesystem::path& file, const VolumeInfo& volume, RunOutcome outcome);
  // A catalog write failed for lack of room: scans take no new files, and
  // the first time since room was last seen it is said in the log.
  void noteNoRoom();
  // Keeps files a scan did not hand to the pipeline for the retry.
  void keepUnwritten(const VolumeInfo& volume, const std::vector<std::filesystem::path>& files);
  // True while the last catalog write failed for lack of room.
  bool diskFull() const;
  // True when the file waits among the unwritten files.
  bool waitsForRetry(const std::filesystem::path& file, const VolumeInfo& volume) const;
  void retryPass();
  void publishUnwritten();

  // Holds a file for one pipeline run; a second run of the same file waits
  // until the first is over.
  class PathClaim {
   public:
    PathClaim(Indexer& indexer, std::string key);
    ~PathClaim();
    PathClaim(const PathClaim&) = delete;
    PathClaim& operator=(const PathClaim&) = delete;

   private:
    Indexer& indexer_;
    std::string key_;
  };

  // The per-file pipeline; never throws, reports failures in lastError and
  // returns that text (absent when the file went through). An unchanged file
  // gets the pictures named in `missing` again.
  std::optional<std::string> processFile(const std::filesystem::path& file, const VolumeInfo& volume,
                                         MissingPictures missing);
  // Claims and stats the file, passes over a file recorded unreadable at its
  // size and modification time, and records one whose reading kills its
  // reader (UnreadableFileError) while the journal notes it.
  void processFileOrThrow(const std::filesystem::path& file, const VolumeInfo& volume, MissingPictures missing);
  // The pipeline of the file at this size and modification time.
  void processVersion(const std::filesystem::path& file, const VolumeInfo& volume, const std::string& rel,
                      double mtime, int64_t size, MissingPictures missing);
  // Takes back a catalogued row (live or in the trash) whose content the file
  // still has; true when it did.
  bool keepUnchangedContent(int64_t id, bool inTrash, const std::string& hash, double mtime);
  // The rows of a new or changed content: from a known copy's, else from the
  // file's pictures through the steps.
  void writeContent(const VolumeInfo& volume, const std::string& rel, double mtime, Work& work);
  // The rows of a known copy in place of decoding.
  void writeCopy(const VolumeInfo& volume, const std::string& rel, double mtime, Work& work);
  // A video's samples and duration, or a photo's picture; throws when they cannot be read.
  static void readPictures(Work& work);
  // The picture of a photo decoded once, upright, at most 2 × clipSide.
  static Image decodeForIndexing(const std::filesystem::path& file);
  std::vector<float> embedImage(const Image& image);
  // The embeddings, recognised text and face pictures of a video's samples,
  // as the embedding, text and face steps make them.
  struct FrameAnalysis {
    std::vector<CatalogRecords::FrameInput> frames;
    std::vector<VideoSampler::Frame> faceImages;
    std::string ocr;
  };
  FrameAnalysis analyseFrames(const std::vector<VideoSampler::Frame>& samples);
  // One embedding per sample; a sample that looks like the last one embedded
  // takes its embedding.
  std::vector<CatalogRecords::FrameInput> embedFrames(const std::vector<VideoSampler::Frame>& samples);
  // The text of every third sample, each reading after a space.
  static std::string frameText(const std::vector<VideoSampler::Frame>& samples);
  // Every fourth sample, the ones searched for faces.
  static std::vector<VideoSampler::Frame> faceFrames(const std::vector<VideoSampler::Frame>& samples);
  // 16 × 16 grey bytes of the picture; empty for an empty picture.
  static std::vector<uint8_t> greyRendering(const Image& image);
  // The mean absolute difference of the bytes the two have in common; 0
  // when either is empty.
  static double difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
  // QUORVIN_SAME_FRAME, else 6.0; read once, on first use: the difference
  // below which a sample takes the last embedded one's embedding.
  static double sameFrame();
  // The file's catalog row is current: modification times less than 1 s
  // apart and the same size.
  static bool sameSignature(double storedMtime, int64_t storedSize, double mtime, int64_t size) {
    return std::abs(storedMtime - mtime) < 1.0 && storedSize == size;
  }
  // The id of the live row at the path, which a write there replaces.
  std::optional<int64_t> replacedRow(const VolumeInfo& volume, const std::string& rel);
  // Once a write has replaced the row, its index rows and pictures go; a
  // write that fails leaves the row searchable.
  void retireRow(int64_t replaced);
  // Adds the item's stored frames to the vector index, or takes its rows
  // out, when there is an index.
  void addToIndex(int64_t itemID);
  void dropFromIndex(int64_t itemID);
  void indexFaces(int64_t itemID, const std::vector<VideoSampler::Frame>& images);

  // The steps' hooks (named in IndexerSteps.cpp's table); backfillPreviewFrames
  // and transcribePending are public, as upkeep runs them on their own.
  void backfillHashes(Resolve resolve);
  void backfillDurations(Resolve resolve);
  void backfillDevices(Resolve resolve);
  void backfillPlaces(Resolve resolve);
  void hashFile(Work& work);
  void embedPictures(Work& work);
  void copyEmbeddings(Work& work);
  void embedRemote(Work& work);
  void readText(Work& work);
  void readRemoteText(Work& work);
  void copyDuration(Work& work);
  void makeThumbnail(Work& work);
  void copyThumbnailOf(Work& work);
  void makeRemoteThumbnail(Work& work);
  void makePreviews(Work& work);
  void copyPreviewsOf(Work& work);
  // A failed write leaves the row's pending position for the place back-fill.
  void recordPlace(Work& work);
  void storeGivenPlace(Work& work);
  void findFaces(Work& work);
  void findRemoteFaces(Work& work);
  // Deletes the volume's items whose remote key a newer import holds (the
  // file changed and moved), with their index rows and pictures; a failure
  // leaves them to the end of the sync.
  void dropSupersededRemotes(const std::string& volumeUUID);
  // The first copy, other than the item and the rows it replaced, whose
  // pictures an item of copied content takes.
  static const CatalogRecords::Item* pictureSource(const Work& work);

  const std::shared_ptr<Catalog> catalog_;
  const std::shared_ptr<FrameIndex> index_;
  const std::shared_ptr<ImageEncoder> encoder_;
  const std::shared_ptr<UnreadableFiles> unreadable_;
  // Tests only: called with a photo or video before its pictures are read,
  // where a reader that dies throws UnreadableFileError.
  std::function<void(const std::filesystem::path&)> beforeReadingPictures_;

  // The group of the three locks below.
  const LockGroup locks_{"Indexer"};
  mutable GroupMutex configLock_{locks_};
  std::optional<Faces> faces_ QUORVIN_GUARDED_BY(configLock_);
  std::shared_ptr<SpeechRecognizer> speech_ QUORVIN_GUARDED_BY(configLock_);
  std::vector<std::string> excludedPaths_ QUORVIN_GUARDED_BY(configLock_);
  std::function<void(const Progress&)> onProgress_ QUORVIN_GUARDED_BY(configLock_);
  std::function<void()> onCatalogChanged_ QUORVIN_GUARDED_BY(configLock_);

  std::atomic<bool> faceScanEnabled_{true};
  std::atomic<bool> speechEnabled_{false};
  std::atomic<int64_t> workers_;
  std::atomic<bool> indexAllFiles_{true};

  mutable GroupMutex scheduleLock_{locks_};
  // The pending paths in the order handed in, and the same paths as a set,
  // so that a batch of any size is taken in one pass.
  std::deque<std::filesystem::path> pending_ QUORVIN_GUARDED_BY(scheduleLock_);
  std::unordered_set<std::string> pendingSet_ QUORVIN_GUARDED_BY(scheduleLock_);
  std::vector<std::filesystem::path> queuedScans_ QUORVIN_GUARDED_BY(scheduleLock_);  // roots of the scans queued and not begun
  std::optional<std::string> scanVolume_ QUORVIN_GUARDED_BY(scheduleLock_);  // the volume id of the running scan
  bool scanRunning_ QUORVIN_GUARDED_BY(scheduleLock_) = false;
  bool scanCancelled_ QUORVIN_GUARDED_BY(scheduleLock_) = false;
  bool speechRunning_ QUORVIN_GUARDED_BY(scheduleLock_) = false;
  bool previewRunning_ QUORVIN_GUARDED_BY(scheduleLock_) = false;
  std::set<std::string> inWork_ QUORVIN_GUARDED_BY(scheduleLock_);  // volume id + "\n" + relative path per file in the pipeline
  // Files waiting to be written again, by volume id + "\n" + relative path.
  std::map<std::string, std::filesystem::path> unwritten_ QUORVIN_GUARDED_BY(scheduleLock_);
  std::vector<std::filesystem::path> rescanRoots_ QUORVIN_GUARDED_BY(scheduleLock_);  // scans a full disk cut short
  bool diskFull_ QUORVIN_GUARDED_BY(scheduleLock_) = false;   // the last catalog write failed for lack of room
  bool fullLogged_ QUORVIN_GUARDED_BY(scheduleLock_) = false;  // said in the log since room was last seen
  bool retryQueued_ QUORVIN_GUARDED_BY(scheduleLock_) = false;
  std::condition_variable inWorkChanged_;  // waited on with scheduleLock_

  const int thumbSide_;
  const double thumbQuality_;
  const bool stageOCR_;
  const bool stageEmbed_;
  const bool stageThumb_;
  const bool stageHash_;

  mutable GroupMutex progressLock_{locks_};
  Progress progress_ QUORVIN_GUARDED_BY(progressLock_);

  // Declared last so they are joined before the state their tasks use goes.
  // queue_ runs scans, the pending-path drain and the catalog back-fills one
  // at a time, each task holding the indexer (shared_from_this()); pool_ runs
  // a scan's per-file jobs, each holding it weakly (weak_from_this()), at
  // most workers() at once through the scan's std::counting_semaphore<>.
  WorkQueue pool_{"quorvin.indexer.pool", 64};
  WorkQueue queue_{"quorvin.indexer", 1};
  // The speech pass (background priority) and the preview-frame pass
  // (utility priority), each holding the indexer weakly.
  WorkQueue speechQueue_{"quorvin.speech", 1};
  WorkQueue previewQueue_{"quorvin.preview", 1};
};

}  // namespace quorvin
