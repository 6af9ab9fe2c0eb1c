// Scans, pending paths and the folder preview over real folder trees, with
// the embedding and text stages off so that no model is needed.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "analysis/Encoders.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "platform/MountTable.h"
#include "support/FailingWrites.h"
#include "support/ForkedChild.h"
#include "support/IndexerFixture.h"
#include "support/OwnNamespaces.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using test::IndexerFixture;
using test::writePicture;

// Photos are stored with one frame of zeros; videos need a model and are left out.
struct ScanFixture {
  // Both variables come before f, so they are set when the fixture is built and are put back only
  // after it has been destroyed.
  test::ScopedEnv noEmbed{"QUORVIN_NO_EMBED", ""};
  test::ScopedEnv noOCR{"QUORVIN_NO_OCR", ""};
  IndexerFixture f;
};

TEST(IndexerScan, RecordsWhatTheWalkMayIndexAndNothingElse) {
  ScanFixture s;
  IndexerFixture& f = s.f;
  const fs::path& t = f.tree;
  writePicture(t / "photos" / "red.jpg", "xc:red");
  writePicture(t / "photos" / "Blue.PNG", "xc:blue");
  writePicture(t / "Thumbs.db.jpg", "xc:green");
  test::writeFile(t / "docs" / "readme.txt", "read me");
  test::writeFile(t / "docs" / "notes.pdf", "%PDF-1.4");
  test::writeFile(t / "folder.jpg" / "inner.txt", "a folder named like a photo");
  // Names that systems and office programs leave behind. They are skipped by name, even though
  // files of kind other are being recorded.
  for (const char* name : {"Thumbs.db", "desktop.ini", ".DS_Store", "Icon\r", "~$draft.docx"})
    test::writeFile(t / "docs" / name, "junk");
  // Only the name ending in a carriage return is junk; a plain Icon is recorded like other files.
  test::writeFile(t / "docs" / "Icon", "a file named Icon");
  writePicture(t / ".secret.jpg", "xc:red");
  writePicture(t / ".cache" / "c.jpg", "xc:red");
  writePicture(t / "node_modules" / "pkg" / "logo.png", "xc:red");
  writePicture(t / "Tool.app" / "icon.png", "xc:red");
  writePicture(t / "Old.photoslibrary" / "p.jpg", "xc:red");
  writePicture(t / "Library" / "l.jpg", "xc:red");
  writePicture(t / "private" / "p.jpg", "xc:red");
  test::writeFile(t / "bad.jpg", "not a picture at all");
  // Opening a FIFO for reading waits for a writer, so a scan that opened one of these would hang
  // here instead of failing.
  ASSERT_EQ(::mkfifo((t / "pipe.jpg").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((t / "pipe.txt").c_str(), 0600), 0);
  fs::create_symlink(t / "photos" / "red.jpg", t / "link.jpg");
  fs::create_symlink(t / "photos", t / "linked-folder");
  // The trailing slash must not keep the folder from matching.
  f.indexer->appendExcludedPath((t / "private").string() + "/");

  // Progress is told on the worker that made each change, so reports from
  // two workers may come at once and in either order.
  std::mutex reportsLock;
  std::vector<Indexer::Progress> reports;
  std::atomic<int> changes{0};
  f.indexer->setOnProgress([&](const Indexer::Progress& p) {
    std::lock_guard<std::mutex> lock(reportsLock);
    reports.push_back(p);
  });
  f.indexer->setOnCatalogChanged([&] { ++changes; });
  f.scan();

  // Kept are the names that only look like junk, and the file inside a folder named like a photo.
  // Missing are the links, the FIFOs, the hidden and excluded places, and bad.jpg, which gets no
  // row because it could not be decoded.
  EXPECT_EQ(f.livePaths(), (std::set<std::string>{"photos/red.jpg", "photos/Blue.PNG", "Thumbs.db.jpg",
                                                  "docs/readme.txt", "docs/notes.pdf", "folder.jpg/inner.txt",
                                                  "docs/Icon"}));
  auto rows = f.items();
  for (const char* path : {"photos/red.jpg", "photos/Blue.PNG", "Thumbs.db.jpg"}) {
    SCOPED_TRACE(path);
    const auto& row = rows.at(path);
    EXPECT_EQ(row.kind, "photo");
    EXPECT_EQ(row.chash, Indexer::contentHash(t / path, static_cast<int64_t>(fs::file_size(t / path))));
    EXPECT_EQ(row.ocr, "");
    EXPECT_EQ(row.gps, "");
    EXPECT_TRUE(fs::exists(f.indexer->thumbnailPath(row.id)));
    auto frames = f.catalog->items().frames(row.id);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].ts, -1.0);
    EXPECT_EQ(frames[0].embedding, std::vector<float>(static_cast<size_t>(embeddingDim()), 0.0f));
  }
  for (const char* path : {"docs/readme.txt", "docs/notes.pdf", "folder.jpg/inner.txt", "docs/Icon"}) {
    EXPECT_EQ(rows.at(path).kind, "other") << path;
    EXPECT_EQ(rows.at(path).chash, "-") << path;
  }
  // Files of kind other have no frame, so the index count has to match the catalog's live frames,
  // not its rows.
  EXPECT_EQ(f.index->count(), f.liveFrames());

  Indexer::Progress end = f.indexer->progress();
  EXPECT_FALSE(end.scanning);
  EXPECT_FALSE(end.currentVolume.has_value());
  EXPECT_EQ(end.total, 4);  // three photos and bad.jpg
  EXPECT_EQ(end.done, 4);
  ASSERT_TRUE(end.lastError.has_value());
  EXPECT_EQ(end.lastError->rfind("bad.jpg: unreadable: ", 0), 0u) << *end.lastError;
  ASSERT_GE(reports.size(), 3u);
  EXPECT_TRUE(reports.front().scanning);
  EXPECT_EQ(reports.front().currentVolume, f.volume().name());
  // Reports may arrive out of order, so the test collects the values of done and looks for 1 to 4
  // instead of expecting a rising sequence.
  std::set<int64_t> told;
  for (const Indexer::Progress& p : reports) told.insert(p.done);
  for (int64_t done = 1; done <= 4; ++done) EXPECT_TRUE(told.count(done)) << "no report with done " << done;
  EXPECT_EQ(*told.rbegin(), 4);
  // Eight files are too few for a report on the way, which comes at 25, so only the one at the end
  // is left.
  EXPECT_EQ(changes.load(), 1);

  // Nothing changed: a second scan queues nothing and keeps every row.
  auto before = f.items();
  f.scan();
  EXPECT_EQ(f.indexer->progress().total, 1);  // bad.jpg is tried again
  for (const auto& [path, row] : f.items()) EXPECT_EQ(row.id, before.at(path).id) << path;
}

TEST(IndexerScan, TellsExcludedPaths) {
  ScanFixture s;
  Indexer& indexer = *s.f.indexer;
  // The first entry shows that a trailing slash is ignored. The second excludes the path / itself
  // and not all that lies below it, or /srv/photos/a.jpg would be excluded too.
  indexer.setExcludedPaths({"/srv/photos/private/", "/"});
  // The catalog's own folder is excluded without being listed. It is resolved here so that the
  // cases match when the temporary folder is reached through a link.
  const std::string data = VolumeInfo::resolvedPath(s.f.catalog->path().parent_path());
  // The cases turn on whole path components: private2 and the data folder's -other neighbour share
  // only a prefix and stay allowed. The path is normalised first, so x/../private is caught. Names
  // are compared with their case, which is why library and My.App pass while Library and Tool.app
  // do not.
  struct Case {
    std::string path;
    bool excluded;
  } cases[] = {
      {"/srv/photos/a.jpg", false},
      {"/srv/photos/private", true},
      {"/srv/photos/private/x/a.jpg", true},
      {"/srv/photos/private2/a.jpg", false},
      {"/srv/photos/x/../private/a.jpg", true},
      {"/", true},
      {"/srv/.hidden/a.jpg", true},
      {"/srv/photos/.a.jpg", true},
      {"/srv/Tool.app/a.jpg", true},
      {"/srv/Old.photoslibrary/a.jpg", true},
      {"/srv/node_modules/a.jpg", true},
      {"/srv/Library/a.jpg", true},
      {"/srv/library/a.jpg", false},
      {"/srv/app/a.jpg", false},
      {"/srv/My.App/a.jpg", false},
      {data, true},
      {data + "/thumbs/1.jpg", true},
      {data + "-other/a.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(indexer.isExcluded(c.path), c.excluded) << c.path;
}

TEST(IndexerScan, MovesVanishedRowsBelowTheRootToTheTrash) {
  ScanFixture s;
  IndexerFixture& f = s.f;
  const fs::path& t = f.tree;
  writePicture(t / "a" / "x.jpg", "xc:red");
  test::writeFile(t / "a" / "sub" / "w.txt", "w");
  writePicture(t / "b" / "y.jpg", "xc:blue");
  test::writeFile(t / "ab" / "z.txt", "z");
  f.scan();
  ASSERT_EQ(f.livePaths().size(), 4u);
  const int64_t x = f.item("a/x.jpg")->id;
  // Taken before the files go, as the base for the next count: two photos with one frame each, and
  // nothing for the text files.
  const int64_t frames = f.index->count();

  for (const char* gone : {"a/x.jpg", "b/y.jpg", "ab/z.txt"}) fs::remove(t / gone);
  // The root is taken as it resolves: "..", "." and links name the same folder.
  fs::create_symlink(t, f.dir / "link");
  // This resolves to the folder a, so only rows below a/ are compared with the disk. b/y.jpg and
  // ab/z.txt are gone as well but keep their rows until the whole tree is scanned; ab merely
  // starts with the same letter.
  f.scan(f.dir / "link" / "b" / ".." / "a" / ".");
  EXPECT_EQ(f.livePaths(), (std::set<std::string>{"a/sub/w.txt", "b/y.jpg", "ab/z.txt"}));
  EXPECT_TRUE(f.item("a/x.jpg")->gone);
  EXPECT_EQ(f.item("a/x.jpg")->id, x);
  // Moving an item to the trash takes its vectors out of the index while the row keeps its id.
  EXPECT_EQ(f.index->count(), frames - 1);
  EXPECT_TRUE(fs::exists(f.indexer->thumbnailPath(x)));  // kept for a return from the trash

  f.scan(f.dir / "link");
  EXPECT_EQ(f.livePaths(), (std::set<std::string>{"a/sub/w.txt"}));
  // The one live row left is a text file, which has no vectors.
  EXPECT_EQ(f.index->count(), 0);

  // Turning the other files off moves them to the trash at the next scan.
  f.indexer->setIndexAllFiles(false);
  f.scan();
  EXPECT_TRUE(f.livePaths().empty());

  // A root that is not there any more: its rows went with it.
  f.indexer->setIndexAllFiles(true);
  f.scan();
  ASSERT_EQ(f.livePaths().size(), 1u);
  fs::remove_all(t / "a");
  // Scanning the missing folder itself must work: its rows are looked up by path, with no walk to
  // compare them with.
  f.scan(t / "a");
  EXPECT_TRUE(f.livePaths().empty());
}

// Makes the catalog refuse a change of its items, as a full disk would.
void refuse(Catalog& catalog, const std::string& name, const std::string& change) {
  // RAISE(ABORT) undoes the statement that fired the trigger and returns an error for it, so the
  // catalog reports a failed write with the row unchanged. The name is chosen by the caller, who
  // needs it to drop the trigger again.
  CatalogTestAccess::exec(
      catalog, "CREATE TRIGGER " + name + " BEFORE " + change + " ON items BEGIN SELECT RAISE(ABORT, 'refused'); END");
}

TEST(IndexerScan, TheIndexChangesOnlyWithWhatTheCatalogWrote) {
  ScanFixture s;
  IndexerFixture& f = s.f;
  const fs::path& t = f.tree;
  writePicture(t / "kept.jpg", "xc:red");
  writePicture(t / "gone.jpg", "xc:blue");
  writePicture(t / "changed.jpg", "xc:green");
  f.scan();
  ASSERT_EQ(f.index->count(), 3);
  const int64_t changed = f.item("changed.jpg")->id;

  fs::remove(t / "gone.jpg");
  writePicture(t / "changed.jpg", "xc:yellow", "80x60");
  // Refusing changes of gone_at blocks the way to the trash, and refusing INSERT blocks the row
  // that would replace changed.jpg. Both ways of losing an item from the index are thus tried in
  // one scan.
  refuse(*f.catalog, "no_trash", "UPDATE OF gone_at");
  refuse(*f.catalog, "no_rows", "INSERT");
  f.scan();
  // The same refusal, met through the path a folder watch takes.
  f.ingest({t / "gone.jpg"});
  // Rows the catalog kept stay searchable, with their pictures.
  EXPECT_EQ(f.livePaths(), (std::set<std::string>{"kept.jpg", "gone.jpg", "changed.jpg"}));
  EXPECT_EQ(f.item("changed.jpg")->id, changed);
  // Had the index been changed ahead of the catalog, gone.jpg or changed.jpg would be missing here
  // although its row is still live.
  EXPECT_EQ(f.index->count(), 3);
  EXPECT_TRUE(fs::exists(f.indexer->thumbnailPath(changed)));

  CatalogTestAccess::exec(*f.catalog, "DROP TRIGGER no_trash; DROP TRIGGER no_rows");
  f.scan();
  EXPECT_EQ(f.livePaths(), (std::set<std::string>{"kept.jpg", "changed.jpg"}));
  // With the triggers dropped the replacement goes through, and a changed file gets a row with a
  // new id.
  EXPECT_NE(f.item("changed.jpg")->id, changed);
  EXPECT_EQ(f.index->count(), 2);
  EXPECT_EQ(f.index->count(), f.liveFrames());
}

TEST(IndexerScan, RowsThatLostTheirFramesAreMadeAgain) {
  ScanFixture s;
  IndexerFixture& f = s.f;
  writePicture(f.tree / "live.jpg", "xc:red");
  writePicture(f.tree / "trashed.jpg", "xc:blue");
  writePicture(f.tree / "kept.jpg", "xc:green");
  f.scan();
  ASSERT_EQ(f.livePaths(), (std::set<std::string>{"kept.jpg", "live.jpg", "trashed.jpg"}));
  const int64_t kept = f.item("kept.jpg")->id;

  // As a salvaged catalog leaves them: the rows stay, their frames are gone,
  // one of them in the trash; the files have not changed.
  for (const char* name : {"live.jpg", "trashed.jpg"}) {
    const int64_t id = f.item(name)->id;
    // Frames and vectors are removed together, so the catalog and the index still agree and only
    // the missing frame can tell the scan that there is work to do.
    CatalogTestAccess::run(*f.catalog, "DELETE FROM frames WHERE item_id=?", {id});
    f.index->remove(id);
  }
  CatalogTestAccess::setTrashed(*f.catalog, f.item("trashed.jpg")->id, true);

  f.scan();
  // Only the two damaged rows are queued. kept.jpg is unchanged and has its frame, so it is passed
  // over and keeps its id.
  EXPECT_EQ(f.indexer->progress().total, 2);
  // trashed.jpg is live again: its file is still on disk, so making the row again also takes it
  // out of the trash.
  EXPECT_EQ(f.livePaths(), (std::set<std::string>{"kept.jpg", "live.jpg", "trashed.jpg"}));
  for (const char* name : {"live.jpg", "trashed.jpg", "kept.jpg"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(f.catalog->items().frames(f.item(name)->id).size(), 1u);
  }
  EXPECT_EQ(f.item("kept.jpg")->id, kept);
  EXPECT_EQ(f.index->count(), f.liveFrames());
  EXPECT_EQ(f.liveFrames(), 3);

  // Handed in by a folder watch, such a row is made again as well.
  const int64_t id = f.item("live.jpg")->id;
  CatalogTestAccess::run(*f.catalog, "DELETE FROM frames WHERE item_id=?", {id});
  f.index->remove(id);
  f.ingest({f.tree / "live.jpg"});
  EXPECT_EQ(f.catalog->items().frames(f.item("live.jpg")->id).size(), 1u);
  EXPECT_EQ(f.index->count(), f.liveFrames());
}

TEST(IndexerScan, APictureDeclaredHugeFailsAloneInOneLogLine) {
  ScanFixture s;
  IndexerFixture& f = s.f;
  // Only the header claims this size, 3.6 billion pixels; the picture must be turned down without
  // memory being set aside for it.
  test::writeFile(f.tree / "huge.png", test::pngDeclaring(60000, 60000));
  writePicture(f.tree / "fine.jpg", "xc:red");
  // Started before the scan, so that all the scan writes to stderr ends up in the string that
  // finish() returns.
  test::StderrCapture capture;
  f.scan();
  const std::string logged = capture.finish();
  EXPECT_EQ(f.livePaths(), std::set<std::string>{"fine.jpg"});
  // rfind with position 0 tests for a prefix. An absent error becomes an empty string, which fails
  // the comparison instead of throwing.
  EXPECT_EQ(f.indexer->progress().lastError.value_or("").rfind("huge.png: unreadable", 0), 0u);
  EXPECT_EQ(logged.rfind("[agent] scan " + f.tree.string() + ": 1 file gagal dicatat, terakhir huge.png: ", 0), 0u)
      << logged;
  // Exactly one line break, so the error of the single file is not also logged on a line of its
  // own.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

// Writes to the file until its filesystem has no room left.
void fillUp(const fs::path& file) {
  FILE* out = std::fopen(file.c_str(), "wb");
  // In a helper this only leaves the helper; the calling test runs on with the failure recorded.
  ASSERT_NE(out, nullptr);
  // Without buffering a write reaches the filesystem at once, so a short count means that there is
  // no room now. With a buffer the failure could surface only at fclose.
  std::setvbuf(out, nullptr, _IONBF, 0);
  // Large chunks fill most of the space quickly, and the smaller ones then use up what a large one
  // no longer fits into, down to single bytes.
  for (size_t chunk : {size_t{65536}, size_t{4096}, size_t{1}}) {
    const std::string bytes(chunk, 'f');
    while (std::fwrite(bytes.data(), 1, chunk, out) == chunk) {
    }
    // The failed write leaves the stream's error flag set; it is cleared before the next, smaller
    // size is tried.
    std::clearerr(out);
  }
  std::fclose(out);
}

TEST(IndexerScan, AFullDiskIsSaidOnceStopsNewFilesAndTheRetryLosesNothing) {
  test::ScopedEnv noEmbed{"QUORVIN_NO_EMBED", ""};
  test::ScopedEnv noOCR{"QUORVIN_NO_OCR", ""};
  test::TempDir dir;
  const fs::path tree = VolumeInfo::resolvedPath(dir / "tree");
  const fs::path data = dir / "data";
  const char* colours[] = {"red", "blue", "green", "yellow", "white", "black", "orange", "purple"};
  for (const char* colour : colours) writePicture(tree / (std::string(colour) + ".jpg"), std::string("xc:") + colour);
  test::writeFile(tree / "notes.txt", "notes");
  // The folder has to exist before a filesystem can be mounted on it.
  fs::create_directories(data);
  // The data folder on a small filesystem of its own.
  QUORVIN_IN_OWN_NAMESPACES([&] {
    // Four megabytes are filled quickly. The photo tree stays outside this mount, so reading goes
    // on working while writes to the catalog and the thumbnail folder run out of room.
    ASSERT_EQ(::mount("none", data.c_str(), "tmpfs", 0, "size=4m"), 0);
    auto catalog = std::make_shared<Catalog>(data / "catalog.sqlite");
    auto indexer = Indexer::create(catalog, std::make_shared<SearchIndex>(), nullptr);
    indexer->setWorkers(2);
    // The disk fills up after the scan has written its volume row.
    const VolumeInfo volume = *VolumeInfo::forPath(tree);
    catalog->trash().upsertVolume(volume.uuid(), volume.name(), volume.mountPath().string());
    fillUp(data / "filler");

    test::StderrCapture full;
    indexer->scan(tree);
    test::waitIdle(*indexer);
    const std::string logged = full.finish();
    // regex_match has to cover the whole log, so a second line from the other worker or from a
    // single file would fail the test.
    EXPECT_TRUE(std::regex_match(logged, std::regex("\\[agent\\] disk katalog penuh \\(" + data.string() +
                                                    "\\): file baru tidak diambil dulu, yang belum tercatat dicoba "
                                                    "lagi saat ada ruang\n")))
        << logged;
    const Indexer::Progress stopped = indexer->progress();
    const auto stored = static_cast<int64_t>(test::liveRelPaths(*catalog).size());
    // No new file once a write found no room: at most one per worker was under way.
    EXPECT_LE(stopped.done, 2);
    // Photos that got a row and photos that wait must add up to the eight colours; a file counted
    // on neither side would be lost to the retry.
    EXPECT_EQ(stopped.unwritten, static_cast<int64_t>(std::size(colours)) - stored);
    EXPECT_GT(stopped.unwritten, 0);

    // Still full: a retry tries one file and keeps the others waiting, without a second line.
    test::StderrCapture still;
    indexer->retryUnwritten();
    test::waitIdle(*indexer);
    // The full disk was already reported once, so the retry that fails for the same reason adds
    // nothing to the log.
    EXPECT_EQ(still.finish(), "");
    EXPECT_EQ(indexer->progress().unwritten, stopped.unwritten);

    fs::remove(data / "filler");
    test::StderrCapture room;
    indexer->retryUnwritten();
    test::waitIdle(*indexer);  // the retry, which queues the scan the full disk cut short
    test::waitIdle(*indexer);
    EXPECT_EQ(room.finish(), "");
    EXPECT_EQ(indexer->progress().unwritten, 0);
    // Eight photos and notes.txt make nine. The text file was not among the waiting ones counted
    // above; the scan that follows the retry brings it in.
    EXPECT_EQ(test::liveRelPaths(*catalog).size(), std::size(colours) + 1) << "the photos and the other file";
    // Rows alone are not enough: a photo written after the disk had room again must have its
    // thumbnail too.
    for (int64_t id : CatalogTestAccess::query(*catalog, "SELECT id FROM items WHERE kind <> 'other'", {},
                                               [](const Catalog::Row& r) { return r.integer(0); }))
      EXPECT_TRUE(fs::exists(indexer->thumbnailPath(id))) << id;
  });
}

TEST(IndexerScan, FilesWhoseRowsTheDiskFailedToWriteWaitAndAreWrittenOnceItWorks) {
  test::FailingWrites writes;  // before the catalog is opened
  ScanFixture s;
  IndexerFixture& f = s.f;
  test::writeDistinctPhotos(f.tree, "p", 6, 64);
  writePicture(f.tree / "broken.jpg", "xc:red");
  // The text replaces the picture, leaving a file that is named like a photo and cannot be
  // decoded.
  test::writeFile(f.tree / "broken.jpg", "not a picture");

  // Switched on only now, so opening the catalog succeeds and the failures start with the scan's
  // own writes.
  writes.set(test::FailingWrites::Mode::io);
  test::StderrCapture failing;
  f.scan();
  // Not even the volume's row could be written: every file waits.
  EXPECT_EQ(failing.finish(), "[agent] scan " + f.tree.string() +
                                  ": 7 file belum tertulis ke katalog karena galat disk, dicoba lagi nanti\n");
  EXPECT_TRUE(f.livePaths().empty());
  // Six photos and broken.jpg. As not even the volume could be recorded, the undecodable file
  // waits along with the good ones.
  EXPECT_EQ(f.indexer->progress().unwritten, 7);

  // While the disk still fails, a retry keeps them all.
  f.indexer->retryUnwritten();
  f.waitIdle();
  EXPECT_EQ(f.indexer->progress().unwritten, 7);

  // Once it works, all are written but the undecodable one, which does not wait again.
  writes.set(test::FailingWrites::Mode::none);
  f.indexer->retryUnwritten();
  f.waitIdle();
  EXPECT_EQ(f.indexer->progress().unwritten, 0);
  // Once writing works the file gets its turn and fails for its own reason. That is an error to
  // report and not a reason to wait, so unwritten is down to 0.
  EXPECT_EQ(f.indexer->progress().lastError.value_or("").rfind("broken.jpg: unreadable", 0), 0u);
  EXPECT_EQ(f.livePaths().size(), 6u);
  EXPECT_EQ(f.index->count(), f.liveFrames());
  EXPECT_EQ(f.liveFrames(), 6);

  // Handed in by a folder watch once the volume's row is written: the disk
  // fails the items' own writes.
  test::writeDistinctPhotos(f.tree / "more", "q", 3, 200);
  writes.set(test::FailingWrites::Mode::io);
  f.ingest({f.tree / "more" / "q0.jpg", f.tree / "more" / "q1.jpg", f.tree / "more" / "q2.jpg"});
  // Only the three new files wait; the six recorded earlier are left alone.
  EXPECT_EQ(f.indexer->progress().unwritten, 3);
  EXPECT_EQ(f.livePaths().size(), 6u);
  writes.set(test::FailingWrites::Mode::none);
  f.indexer->retryUnwritten();
  f.waitIdle();
  EXPECT_EQ(f.indexer->progress().unwritten, 0);
  // The six from before and the three that waited.
  EXPECT_EQ(f.livePaths().size(), 9u);
  EXPECT_EQ(f.index->count(), f.liveFrames());
}

TEST(IndexerScan, AScanWhoseDiskGoesAwayEndsWithOneLine) {
  test::ScopedEnv noEmbed{"QUORVIN_NO_EMBED", ""};
  test::ScopedEnv noOCR{"QUORVIN_NO_OCR", ""};
  test::TempDir dir;
  const fs::path disk = VolumeInfo::resolvedPath(dir / "disk");
  fs::create_directories(disk);
  QUORVIN_IN_OWN_NAMESPACES([&] {
    ASSERT_EQ(::mount("none", disk.c_str(), "tmpfs", 0, "size=16m"), 0);
    // Written after the mount, so the photos are on the small filesystem and vanish with it.
    test::writeDistinctPhotos(disk, "p", 24, 64);
    auto catalog = std::make_shared<Catalog>(dir / "data" / "catalog.sqlite");
    auto indexer = Indexer::create(catalog, std::make_shared<SearchIndex>(), nullptr);
    indexer->setWorkers(2);
    // Unplugged once the third file is done.
    std::atomic<bool> unplugged{false};
    indexer->setOnProgress([&](const Indexer::Progress& p) {
      // Workers report at the same time, so exchange lets just one of them unmount. MNT_DETACH
      // takes the folder away at once even if a worker still has a file open there, where a plain
      // unmount would be refused as busy.
      if (p.done >= 3 && !unplugged.exchange(true)) ASSERT_EQ(::umount2(disk.c_str(), MNT_DETACH), 0);
    });
    test::StderrCapture capture;
    indexer->scan(disk);
    test::waitIdle(*indexer);
    const std::string logged = capture.finish();
    // Makes sure that the disk really went away during the scan; otherwise the expectations below
    // would say nothing.
    ASSERT_TRUE(unplugged);
    // The open part of the pattern stands for the disk's name. As the whole log must match, files
    // that failed because the disk was gone may not add lines.
    EXPECT_TRUE(std::regex_match(logged, std::regex("\\[agent\\] scan " + disk.string() +
                                                    ": disk [^\n]+ tidak terpasang lagi — scan berhenti\n")))
        << logged;
    EXPECT_LT(indexer->progress().done, 24);
    EXPECT_FALSE(indexer->progress().scanning);
    // What was recorded stays, none of it in the trash.
    const int64_t stored = CatalogTestAccess::count(*catalog, "SELECT COUNT(*) FROM items");
    // The unmount waits for a report of three finished files, so at least their rows must be
    // there.
    EXPECT_GE(stored, 3);
    // Files missing along with their disk are not deleted files. If the scan went on to compare
    // rows with the empty folder, it would trash them all.
    EXPECT_EQ(CatalogTestAccess::count(*catalog, "SELECT COUNT(*) FROM items WHERE gone_at IS NOT NULL"), 0);
  });
}

TEST(IndexerScan, KeepsRowsBelowFoldersItCannotRead) {
  ScanFixture s;
  IndexerFixture& f = s.f;
  const fs::path& t = f.tree;
  test::writeFile(t / "open" / "a.txt", "a");
  test::writeFile(t / "locked" / "b.txt", "b");
  writePicture(t / "locked" / "c.jpg", "xc:red");
  test::writeFile(t / "disk" / "d.txt", "d");
  f.scan();
  // Taken while all folders are readable; each later scan has to leave exactly these four paths
  // live.
  const auto before = test::liveRelPaths(*f.catalog);
  ASSERT_EQ(before.size(), 4u);
  const fs::path catalogFile = f.catalog->path();
  // Nothing of this process's indexing may be at work or open when it
  // forks: no thread inside the allocator, no catalog connection.
  f.indexer.reset();
  // Let go after the indexer, which was built on it. The path was copied above because it cannot
  // be asked for once the catalog is closed.
  f.catalog.reset();
  // Each child scans through a catalog connection and an indexer of its own.
  auto scanInChild = [&](const std::vector<fs::path>& roots) {
    auto catalog = std::make_shared<Catalog>(catalogFile);
    auto indexer = Indexer::create(catalog, std::make_shared<SearchIndex>(), nullptr);
    for (const fs::path& root : roots) {
      indexer->scan(root);
      test::waitIdle(*indexer);
      EXPECT_EQ(test::liveRelPaths(*catalog), before) << root;
    }
  };

  // Root may read any folder unless it gives that right up.
  ASSERT_EQ(::chmod((t / "locked").c_str(), 0), 0);
  int status = test::inChild([&] {
    // The right is given up in the child only, so the parent can still reset the folder's mode
    // afterwards.
    ASSERT_TRUE(test::dropReadOverride());
    // Once from above, where the locked folder is met during the walk, and once with the locked
    // folder as the root itself.
    scanInChild({t, t / "locked"});
  });
  ::chmod((t / "locked").c_str(), 0700);
  // Checked after the mode is restored, so a failure does not leave a folder behind that cannot be
  // cleaned up.
  EXPECT_EQ(status, 0);

  // Another filesystem mounted inside the tree is a volume of its own: not
  // walked, and what it hides is not taken for gone.
  QUORVIN_IN_OWN_NAMESPACES([&] {
    ASSERT_EQ(::mount("none", (t / "disk").c_str(), "tmpfs", 0, "size=1m"), 0);
    // The mount hides d.txt and shows e.txt in its place. Comparing with the earlier list covers
    // both mistakes: recording e.txt and moving d.txt to the trash.
    test::writeFile(t / "disk" / "e.txt", "e");
    scanInChild({t});
  });
}

TEST(IndexerScan, NeverIndexesTheCatalogsOwnFolder) {
  test::ScopedEnv noEmbed{"QUORVIN_NO_EMBED", ""};
  test::TempDir dir;
  const fs::path tree = VolumeInfo::resolvedPath(dir.path());
  auto catalog = std::make_shared<Catalog>(tree / "data" / "catalog.sqlite");
  auto indexer = Indexer::create(catalog, std::make_shared<SearchIndex>(), nullptr);
  writePicture(tree / "photo.jpg", "xc:red");
  // The first round writes a thumbnail into the data folder, which lies inside the scanned tree.
  // Only the second round could come across it and take it for a photo.
  for (int round = 0; round < 2; ++round) {
    indexer->scan(tree);
    test::waitIdle(*indexer);
  }
  // Proves that there was a .jpg to be tempted by; without it the final expectation would hold for
  // no good reason.
  ASSERT_TRUE(fs::exists(catalog->thumbsDir() / "1.jpg"));
  auto paths = CatalogTestAccess::query(*catalog, "SELECT rel_path FROM items", {},
                                        [](const Catalog::Row& r) { return r.text(0); });
  EXPECT_EQ(paths, (std::vector<std::string>{VolumeInfo::forPath(tree)->relativePath(tree / "photo.jpg")}));
}

// n copies of one small picture, p0.png to p<n-1>.png.
void writeCopies(const fs::path& folder, int n) {
  writePicture(folder / "p0.png", "xc:red");
  // The copies have the same content and differ only in name, and still get a row each: the path
  // makes the item, not the content.
  for (int i = 1; i < n; ++i) fs::copy_file(folder / "p0.png", folder / ("p" + std::to_string(i) + ".png"));
}

TEST(IndexerScan, ReportsCatalogChangesEvery25FilesAndAtTheEnd) {
  ScanFixture s;
  IndexerFixture& f = s.f;
  writeCopies(f.tree, 30);
  std::atomic<int> changes{0};
  f.indexer->setOnCatalogChanged([&] { ++changes; });
  f.indexer->setWorkers(3);
  f.scan();
  // Thirty files give one report at the 25th and one at the end. With three workers the count must
  // not slip or double, which would show as another number.
  EXPECT_EQ(changes.load(), 2);
  EXPECT_EQ(f.indexer->progress().done, 30);
  EXPECT_EQ(f.indexer->progress().total, 30);
  EXPECT_EQ(f.livePaths().size(), 30u);
}

TEST(IndexerScan, StopsSubmittingWhenCancelled) {
  ScanFixture s;
  IndexerFixture& f = s.f;
  writeCopies(f.tree, 30);
  // With a single worker little can be under way when the cancel comes, so the scan is sure to
  // stop short of the end.
  f.indexer->setWorkers(1);
  f.indexer->setOnProgress([&](const Indexer::Progress& p) {
    if (p.done == 1) f.indexer->cancelScan();
  });
  f.scan();
  Indexer::Progress p = f.indexer->progress();
  EXPECT_FALSE(p.scanning);
  // The total is set before files are submitted and is not lowered by the cancel, so it still
  // tells how many there were.
  EXPECT_EQ(p.total, 30);
  // How far submission has run ahead of the first report is a matter of timing, so only the range
  // is checked: at least the file that caused the cancel, and fewer than all.
  EXPECT_GE(p.done, 1);
  EXPECT_LT(p.done, 30);
  // Files already submitted are finished and recorded, so done and the rows agree even in a scan
  // cut short.
  EXPECT_EQ(static_cast<int64_t>(f.livePaths().size()), p.done);

  // The next scan does the rest.
  f.indexer->setOnProgress(nullptr);
  f.scan();
  // Only what has no row is queued: had 2 files been done, this total would be 28.
  EXPECT_EQ(f.indexer->progress().total, 30 - p.done);
  EXPECT_EQ(f.indexer->progress().done, 30 - p.done);
  EXPECT_EQ(f.livePaths().size(), 30u);
}

TEST(IndexerScan, SmoothsTheTimePerFileAndNeverLowersTheCount) {
  ScanFixture s;
  Indexer& indexer = *s.f.indexer;
  std::vector<Indexer::Progress> reports;
  indexer.setOnProgress([&](const Indexer::Progress& p) { reports.push_back(p); });
  indexer.setWorkers(4);
  IndexerTestAccess::recordFinished(indexer, 1, 400);
  IndexerTestAccess::recordFinished(indexer, 3, 600);
  // The second file's report comes after the third's.
  IndexerTestAccess::recordFinished(indexer, 2, 400);
  ASSERT_EQ(reports.size(), 3u);
  // The time of a file is divided by the number of workers, and a new value counts for a tenth.
  // With four workers 400 gives 100; 600 gives 150, so 0.9 * 100 + 0.1 * 150 = 105; the last 400
  // gives 0.9 * 105 + 0.1 * 100 = 104.5.
  EXPECT_DOUBLE_EQ(reports[0].msPerFile, 100);
  EXPECT_DOUBLE_EQ(reports[1].msPerFile, 105);
  EXPECT_DOUBLE_EQ(reports[2].msPerFile, 104.5);
  EXPECT_EQ(reports[0].done, 1);
  EXPECT_EQ(reports[1].done, 3);
  // The late report for the second file still feeds the average, but done stays at 3, so a
  // progress bar does not jump back.
  EXPECT_EQ(reports[2].done, 3);

  indexer.setWorkers(1);
  // At 0 there is no average yet, so the next time is taken as it is: 50 with one worker stays 50
  // and is not blended with 0.
  IndexerTestAccess::updateProgress(indexer, [](Indexer::Progress& p) { p.msPerFile = 0; });
  IndexerTestAccess::recordFinished(indexer, 4, 50);
  EXPECT_DOUBLE_EQ(indexer.progress().msPerFile, 50);
}

TEST(IndexerScan, HandlesPendingPaths) {
  ScanFixture s;
  IndexerFixture& f = s.f;
  const fs::path& t = f.tree;
  writePicture(t / "gone.jpg", "xc:red");
  f.scan();
  const int64_t goneID = f.item("gone.jpg")->id;
  fs::remove(t / "gone.jpg");
  writePicture(t / "new.jpg", "xc:blue");
  writePicture(t / "sub" / "odd.jpg", "xc:green");
  test::writeFile(t / "note.txt", "n");
  test::writeFile(t / "Thumbs.db", "junk");
  writePicture(t / ".hidden.jpg", "xc:red");
  ASSERT_EQ(::mkfifo((t / "pipe.jpg").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((t / "pipe.txt").c_str(), 0600), 0);
  fs::create_symlink(t / "new.jpg", t / "link.jpg");
  fs::create_directories(t / "folder.jpg");

  // Set up after the first scan, so only changes from the paths handed in are counted.
  std::atomic<int> changes{0};
  f.indexer->setOnCatalogChanged([&] { ++changes; });
  // Thirteen paths for five changes. new.jpg appears as a bare name and twice in full and is
  // written once; the path through . and .. must end up as sub/odd.jpg. The junk, hidden, FIFO,
  // link and folder paths follow the same rules as in a scan and change nothing.
  f.ingest({"new.jpg", t / "new.jpg", t / "new.jpg", t / "sub" / "." / ".." / "sub" / "odd.jpg", t / "note.txt",
            t / "gone.jpg", t / "Thumbs.db", t / ".hidden.jpg", t / "pipe.jpg", t / "pipe.txt", t / "link.jpg",
            t / "folder.jpg", t / "missing.txt"});
  EXPECT_EQ(f.livePaths(), (std::set<std::string>{"new.jpg", "sub/odd.jpg", "note.txt"}));
  EXPECT_TRUE(f.item("gone.jpg")->gone);
  // The row is moved to the trash and not deleted, so its id is still there for a return.
  EXPECT_EQ(f.item("gone.jpg")->id, goneID);
  EXPECT_EQ(f.item("note.txt")->kind, "other");
  // new.jpg once, odd.jpg, note.txt, gone.jpg and missing.txt (nothing there: handled).
  EXPECT_EQ(changes.load(), 5);
  EXPECT_EQ(f.index->count(), f.liveFrames());
}

TEST(IndexerScan, AFolderGoneTakesTheRowsBelowItToTheTrashAndBackWithTheirIds) {
  ScanFixture s;
  IndexerFixture& f = s.f;
  const fs::path& t = f.tree;
  writePicture(t / "trip" / "a.jpg", "xc:red");
  writePicture(t / "trip" / "day2" / "b.jpg", "xc:blue");
  test::writeFile(t / "trip" / "notes.txt", "n");
  writePicture(t / "trip2" / "c.jpg", "xc:green");
  writePicture(t / "trip.jpg", "xc:yellow");
  f.scan();
  const int64_t a = f.item("trip/a.jpg")->id;
  const int64_t b = f.item("trip/day2/b.jpg")->id;

  std::atomic<int> changes{0};
  f.indexer->setOnCatalogChanged([&] { ++changes; });
  // Moving the folder out of the tree is how a watch sees a deleted folder: one path is reported
  // and none of the files below it.
  fs::rename(t / "trip", f.dir / "away");
  f.ingest({t / "trip"});
  // Only whole components: trip2/ and trip.jpg stay.
  EXPECT_EQ(f.livePaths(), (std::set<std::string>{"trip2/c.jpg", "trip.jpg"}));
  EXPECT_TRUE(f.item("trip/notes.txt")->gone);
  // Three rows go to the trash in one change, not one per file.
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ(f.index->count(), f.liveFrames());
  // A gone path with nothing below it changes nothing.
  f.indexer->setIndexAllFiles(false);
  // The other files are switched off here. With them on, a missing name counts as handled and
  // reports a change, as missing.txt does in HandlesPendingPaths.
  f.ingest({t / "never-there"});
  EXPECT_EQ(changes.load(), 1);

  fs::rename(f.dir / "away", t / "trip");
  // The files come back by their own paths, and their rows are taken out of the trash instead of
  // being made anew, so the ids survive the round trip.
  f.ingest({t / "trip" / "a.jpg", t / "trip" / "day2" / "b.jpg"});
  EXPECT_EQ(f.item("trip/a.jpg")->id, a);
  EXPECT_EQ(f.item("trip/day2/b.jpg")->id, b);
  EXPECT_FALSE(f.item("trip/a.jpg")->gone);
  EXPECT_EQ(f.index->count(), f.liveFrames());
}

TEST(IndexerScan, TellsTheVolumesOfTheScansQueuedAndRunning) {
  ScanFixture s;
  IndexerFixture& f = s.f;
  std::optional<MountTable> table = MountTable::current();
  ASSERT_TRUE(table.has_value());
  std::promise<void> opened;
  // Shared, because the posted job captures the gate by copy and a plain future can only be moved.
  std::shared_future<void> gate = opened.get_future().share();
  // Holds up the indexer's queue, so the scan below cannot start and is still waiting when its
  // volume is asked for.
  IndexerTestAccess::queue(*f.indexer).post([gate] { gate.wait(); });
  // The folder does not exist, so the volume has to be found from the path without the folder
  // being there.
  f.indexer->scan(f.tree / "not-yet");
  EXPECT_EQ(f.indexer->scanVolumes(*table), std::set<std::string>{f.volume().uuid()});
  // Has to come before waitIdle, which would otherwise wait for a queue that is still held up.
  opened.set_value();
  f.waitIdle();
  EXPECT_TRUE(f.indexer->scanVolumes(*table).empty());
}

TEST(IndexerScan, RecordsPathsHandedInFromAVolumeNoScanHasSeen) {
  ScanFixture s;
  IndexerFixture& f = s.f;
  writePicture(f.tree / "dropped.jpg", "xc:red");
  test::writeFile(f.tree / "dropped.txt", "n");
  // No scan has run on this catalog, so the volume has no row yet. Handing in the paths has to
  // write it as well as the items.
  f.ingest({f.tree / "dropped.jpg", f.tree / "dropped.txt"});
  EXPECT_EQ(f.livePaths(), (std::set<std::string>{"dropped.jpg", "dropped.txt"}));
  std::vector<Catalog::Volume> volumes = f.catalog->trash().volumes();
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].uuid, f.volume().uuid());
  EXPECT_EQ(volumes[0].itemCount, 2);
}

TEST(IndexerScan, HandlesAPathHandedInWhileAScanEnds) {
  ScanFixture s;
  IndexerFixture& f = s.f;
  writePicture(f.tree / "first.jpg", "xc:red");
  // Made outside the tree, so the scan cannot find it by walking and the callback only has to copy
  // it in.
  writePicture(f.dir / "late.jpg", "xc:blue");
  std::atomic<bool> handedIn{false};
  // The scan's last report comes after its last drain, while it still runs.
  f.indexer->setOnCatalogChanged([&] {
    // Recording late.jpg reports a change as well and calls this again; the flag keeps the file
    // from being handed in a second time.
    if (!handedIn.exchange(true)) {
      EXPECT_TRUE(f.indexer->isScanning());
      fs::copy_file(f.dir / "late.jpg", f.tree / "late.jpg");
      f.indexer->ingest({f.tree / "late.jpg"});
    }
  });
  f.scan();
  // Had the path been dropped because the scan was past its last drain, late.jpg would be missing
  // here.
  EXPECT_EQ(f.livePaths(), (std::set<std::string>{"first.jpg", "late.jpg"}));
}

TEST(IndexerScan, NeverRunsOneFileTwiceAtOnce) {
  ScanFixture s;
  IndexerFixture& f = s.f;
  const fs::path& t = f.tree;
  // b.png is slow to decode; it comes in from the watchers while its scan
  // job runs, and the scan drains pending paths before each submission.
  writePicture(t / "a.png", "xc:red");
  // Its size keeps the decoder busy long enough for the same path to arrive again while the job is
  // running.
  writePicture(t / "b.png", "gradient:red-blue", "2400x2400");
  writePicture(t / "c.png", "xc:green");
  writePicture(t / "d.png", "xc:white");
  writePicture(t / "e.png", "xc:black");
  std::atomic<bool> handedIn{false};
  f.indexer->setOnProgress([&](const Indexer::Progress& p) {
    // The first finished file is the signal to hand in b.png, which is by then submitted or about
    // to be. This happens once, as later reports may repeat the same count.
    if (p.done == 1 && !handedIn.exchange(true)) f.indexer->ingest({t / "b.png"});
  });
  // Opened before the scan, so it sees the statements that write the rows.
  test::StatementLog log(*f.catalog);
  f.scan();
  ASSERT_TRUE(handedIn.load());
  // The path is looked for in quotes, as a whole SQL value, so a longer path that contains it does
  // not count.
  std::string target = "'" + f.rel(t / "b.png") + "'";
  int writes = 0;
  // The comparison adds 1 for a statement that names b.png and 0 for the others. Two would mean
  // that the scan's job and the watcher's both wrote the file.
  for (const auto& sql : log.startingWith("INSERT INTO items")) writes += sql.find(target) != std::string::npos;
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(f.livePaths().size(), 5u);
  EXPECT_EQ(f.index->count(), f.liveFrames());
  std::set<std::string> expected;
  for (const auto& [path, row] : f.items()) expected.insert(std::to_string(row.id) + ".jpg");
  // Exactly one thumbnail per live row: a second run would have left a file under an id that no
  // longer has a row.
  EXPECT_EQ(f.thumbs(), expected);
}

TEST(IndexerScan, PreviewsWhatAScanWouldDo) {
  ScanFixture s;
  IndexerFixture& f = s.f;
  const fs::path& t = f.tree;
  writePicture(t / "a.JPG", "xc:red");
  writePicture(t / "sub" / "b.png", "xc:blue");
  writePicture(t / "sub" / "c.png", "xc:green");
  test::writeFile(t / "clip.mp4", "no video yet");
  test::writeFile(t / "a.JPG.txt", "text");
  fs::create_directories(t / "x.jpg");
  writePicture(t / ".hidden.jpg", "xc:red");
  writePicture(t / "Tool.app" / "i.png", "xc:red");
  writePicture(t / "private" / "p.png", "xc:red");
  f.indexer->appendExcludedPath((t / "private").string());
  // The numbers are photos, videos and files to scan: a.JPG, b.png and c.png, then clip.mp4, and
  // all four still to do. a.JPG.txt is not counted, nor are the folder named x.jpg and the hidden,
  // bundled and excluded pictures.
  EXPECT_EQ(f.indexer->previewScan(t), (Indexer::ScanPreview{3, 1, 4}));

  f.scan();
  EXPECT_EQ(f.indexer->previewScan(t), (Indexer::ScanPreview{3, 1, 1}));  // the video could not be read
  const double mtime = test::mtimeOf(t / "a.JPG");
  // Half a second does not count as a change, which allows for filesystems that store times
  // coarsely. A full second does, and a.JPG then joins the video as the second file to scan.
  test::setMtime(t / "a.JPG", mtime + 0.5);
  EXPECT_EQ(f.indexer->previewScan(t), (Indexer::ScanPreview{3, 1, 1}));
  test::setMtime(t / "a.JPG", mtime + 1.0);
  EXPECT_EQ(f.indexer->previewScan(t), (Indexer::ScanPreview{3, 1, 2}));
  // Only what lies below the given folder is counted: two photos, both recorded, and not the video
  // above them.
  EXPECT_EQ(f.indexer->previewScan(t / "sub"), (Indexer::ScanPreview{2, 0, 0}));

  // A file in the trash counts as to scan.
  fs::rename(t / "sub" / "b.png", f.dir / "b.png");
  // Scanned while b.png is away, which puts its row in the trash. The file is then put back
  // without a scan.
  f.scan(t / "sub");
  fs::rename(f.dir / "b.png", t / "sub" / "b.png");
  EXPECT_TRUE(f.item("sub/b.png")->gone);
  EXPECT_EQ(f.indexer->previewScan(t / "sub"), (Indexer::ScanPreview{2, 0, 1}));

  // A missing folder, an excluded one and a path that is a file all give zeros instead of an
  // error.
  EXPECT_EQ(f.indexer->previewScan(t / "missing"), (Indexer::ScanPreview{}));
  EXPECT_EQ(f.indexer->previewScan(t / "private"), (Indexer::ScanPreview{}));
  EXPECT_EQ(f.indexer->previewScan(t / "a.JPG"), (Indexer::ScanPreview{}));
}

}  // namespace
}  // namespace quorvin
