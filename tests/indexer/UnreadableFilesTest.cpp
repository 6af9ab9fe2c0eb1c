// Files whose reading kills their reader, and files the agent was reading
// when it stopped: recorded with their size and time, passed over by scans,
// restarts and handed-in paths until they change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "indexer/UnreadableFiles.h"
#include "platform/UnreadableFile.h"
#include "support/ForkedChild.h"
#include "support/IndexerFixture.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using test::IndexerFixture;
using test::writePicture;

// Lines of the text that contain the needle.
int linesWith(const std::string& text, const std::string& needle) {
  int n = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.substr(at, end - at).find(needle) != std::string::npos) ++n;
    at = end + 1;
  }
  return n;
}

// Sets the file's modification time to `seconds` after the epoch.
void setMtime(const fs::path& file, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(UnreadableFiles, AFileThatKillsItsReaderIsRecordedOnceAndTriedAgainOnlyWhenItChanges) {
  test::ScopedEnv noEmbed{"QUORVIN_NO_EMBED", ""};
  test::ScopedEnv noOCR{"QUORVIN_NO_OCR", ""};
  IndexerFixture f;
  writePicture(f.tree / "good0.jpg", "xc:red");
  writePicture(f.tree / "good1.jpg", "xc:blue");
  const fs::path bad = f.tree / "bad.jpg";
  writePicture(bad, "xc:green");
  setMtime(bad, 1700000000);

  // Stands in for a reader process that dies on the file; counts the reads of it.
  std::atomic<int> badReads{0};
  std::atomic<bool> kills{true};
  auto hook = [&](const fs::path& file) {
    if (file.filename() != "bad.jpg") return;
    ++badReads;
    if (kills) throw UnreadableFileError(file, "killed by signal 11");
  };
  IndexerTestAccess::setBeforeReadingPictures(*f.indexer, hook);

  test::StderrCapture capture;
  f.scan();
  std::string logged = capture.finish();
  EXPECT_EQ(f.livePaths(), (std::set<std::string>{"good0.jpg", "good1.jpg"}));
  EXPECT_EQ(badReads, 1);
  EXPECT_EQ(linesWith(logged, "bad.jpg"), 1) << logged;
  EXPECT_EQ(linesWith(logged, "berkas tidak terbaca, dilewati sampai berubah: " + bad.string() +
                                  " (killed by signal 11)"),
            1)
      << logged;
  EXPECT_EQ(linesWith(logged, "gagal"), 0) << "not a failure of the scan: " << logged;
  const fs::path data = f.catalog->path().parent_path();
  EXPECT_NE(test::readFile(data / UnreadableFiles::kRecordName).find(bad.string()), std::string::npos);

  // Neither a scan nor a handed-in path reads it again.
  f.scan();
  f.ingest({bad});
  EXPECT_EQ(badReads, 1);

  // A restart: a new catalog object and indexer on the same data folder.
  test::StderrCapture again;
  f.indexer.reset();
  f.catalog = std::make_shared<Catalog>(data / "catalog.sqlite");
  f.indexer = Indexer::create(f.catalog, f.index, nullptr);
  IndexerTestAccess::setBeforeReadingPictures(*f.indexer, hook);
  f.scan();
  f.ingest({bad});
  // Every note of the first run was cleared after its file: the restart records nothing.
  EXPECT_EQ(linesWith(again.finish(), "berkas tidak terbaca"), 0);
  EXPECT_EQ(badReads, 1);
  EXPECT_EQ(f.livePaths(), (std::set<std::string>{"good0.jpg", "good1.jpg"}));

  // Touched: tried once more, and now it reads.
  kills = false;
  setMtime(bad, 1700000100);
  f.scan();
  EXPECT_EQ(badReads, 2);
  EXPECT_EQ(f.livePaths(), (std::set<std::string>{"bad.jpg", "good0.jpg", "good1.jpg"}));
}

TEST(UnreadableFiles, AFileBeingReadWhenTheProcessDiesIsRecordedAtTheNextStart) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  // Names with a tab, a line end and a backslash stay one entry each.
  const fs::path crashed = dir / "crash\tme\n\\.jpg";
  const fs::path finished = dir / "finished.jpg";
  test::writeFile(crashed, "bytes that kill");
  test::writeFile(finished, "bytes that read");
  const auto crashedVersion = UnreadableFiles::versionOf(crashed);
  const auto finishedVersion = UnreadableFiles::versionOf(finished);
  ASSERT_TRUE(crashedVersion && finishedVersion);

  // A real process dies in the middle of reading one file, after it has
  // read another to its end.
  const int status = test::inChild([&] {
    UnreadableFiles files(data);
    { auto done = files.reading(finished, *finishedVersion); }
    auto reading = files.reading(crashed, *crashedVersion);
    std::abort();
  });
  EXPECT_EQ(status, 128 + SIGABRT);

  test::StderrCapture capture;
  {
    UnreadableFiles files(data);
    EXPECT_TRUE(files.recorded(crashed, *crashedVersion));
    EXPECT_FALSE(files.recorded(finished, *finishedVersion));
    EXPECT_FALSE(files.recorded(crashed, {crashedVersion->size + 1, crashedVersion->mtime})) << "a changed file";
  }
  const std::string logged = capture.finish();
  EXPECT_EQ(logged, "[agent] berkas tidak terbaca, dilewati sampai berubah: " + crashed.string() + " (" +
                        UnreadableFiles::kStoppedCause + ")\n");
  EXPECT_EQ(test::readFile(data / UnreadableFiles::kJournalName), "");

  // The record stays across further starts, without a new line.
  {
    test::StderrCapture later;
    UnreadableFiles files(data);
    EXPECT_TRUE(files.recorded(crashed, *crashedVersion));
    EXPECT_EQ(later.finish(), "");
  }

  // An end the process was asked for is no crash: the file it came in the
  // middle of is read again.
  EXPECT_EQ(test::inChild([&] {
              UnreadableFiles files(data);
              auto reading = files.reading(finished, *finishedVersion);
              UnreadableFiles::forgetReadingsAtEnd();
              ::_exit(0);
            }),
            0);
  UnreadableFiles files(data);
  EXPECT_FALSE(files.recorded(finished, *finishedVersion));
  EXPECT_TRUE(files.recorded(crashed, *crashedVersion));
}

TEST(UnreadableFiles, TheJournalStaysSmallAndKeepsTheNotesStillOpen) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  const fs::path held = dir / "held.jpg";
  test::writeFile(held, "held");
  const auto version = UnreadableFiles::versionOf(held);
  ASSERT_TRUE(version);
  const int status = test::inChild([&] {
    UnreadableFiles files(data);
    auto open = files.reading(held, *version);
    // Thousands of files read to their end while one stays open.
    const std::string name = std::string(200, 'n');
    for (int i = 0; i < 5000; ++i) {
      auto reading = files.reading(dir / (name + std::to_string(i) + ".jpg"), {i, 1.5});
    }
    // About 1.2 MB of notes were written.
    if (fs::file_size(data / UnreadableFiles::kJournalName) >= 512u * 1024) ::_exit(3);
    std::abort();
  });
  EXPECT_EQ(status, 128 + SIGABRT) << "3: the journal grew past 512 KiB";
  test::StderrCapture capture;
  UnreadableFiles files(data);
  EXPECT_TRUE(files.recorded(held, *version));
  EXPECT_EQ(linesWith(capture.finish(), "berkas tidak terbaca"), 1);
}

}  // namespace
}  // namespace quorvin
